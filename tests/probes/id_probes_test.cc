// The four set-ID probes, run for real: installed set-user-ID root or
// set-group-ID as their installation asks, started by nobody/nogroup, and
// compared with what Linux does. Linux keeps a saved set-group-ID that
// setgid() by an unprivileged process cannot clear, so both group probes end
// with their failure verdicts here; a set-user-ID root program can swap its
// user IDs freely, so both user probes succeed unless CAP_SETUID is withheld.
#include <sys/stat.h>

#include <fstream>
#include <string_view>

#include <gtest/gtest.h>

#include "probe_runner.h"

namespace probes {
namespace {

constexpr uid_t kRoot = 0;
// The group the set-group-ID copies belong to: neither the invoking user's
// nor root's (it need not have a name).
constexpr gid_t kGuestGroup = 1;
// Beyond 2^31-1, so the probes must print it as a negative number.
constexpr unsigned kLargeId = 3000000000U;
// Marks a row whose file belongs to the row's unprivileged user.
constexpr uid_t kOwnerUser = static_cast<uid_t>(-2);

// ---- user-ID probes -------------------------------------------------------

constexpr const char *kSetreuidWorks =
    "initial uids (should be {U}/0): r/euid={U}/0\n"
    "after setreuid(0, 1) (should be 0/1): r/euid=0/1\n"
    "after setreuid(-1, 0) (should be 0/0): r/euid=0/0\n"
    "after setreuid(realuid, 0) (should be {U}/0): r/euid={U}/0\n"
    "\n"
    "after setreuid(0, 2) (should be 0/2): r/euid=0/2\n"
    "after setreuid(-1, 0) (should be 0/0): r/euid=0/0\n"
    "after setreuid(realuid, 0) (should be {U}/0): r/euid={U}/0\n"
    "\n"
    "It is safe to define HASSETREUID on this system\n";

// Without CAP_SETUID the effective user ID may only move among the three
// IDs the process has: setreuid(0, N) fails as a whole and nothing changes.
constexpr const char *kSetreuidRefused =
    "initial uids (should be {U}/0): r/euid={U}/0\n"
    "setreuid(0, 1) failure\n"
    "after setreuid(0, 1) (should be 0/1): r/euid={U}/0\n"
    "MAYDAY!  Wrong real uid\n"
    "MAYDAY!  Wrong effective uid\n"
    "after setreuid(-1, 0) (should be 0/0): r/euid={U}/0\n"
    "after setreuid(realuid, 0) (should be {U}/0): r/euid={U}/0\n"
    "\n"
    "setreuid(0, 2) failure\n"
    "after setreuid(0, 2) (should be 0/2): r/euid={U}/0\n"
    "MAYDAY!  Wrong effective uid\n"
    "MAYDAY!  Wrong real uid\n"
    "after setreuid(-1, 0) (should be 0/0): r/euid={U}/0\n"
    "after setreuid(realuid, 0) (should be {U}/0): r/euid={U}/0\n"
    "\n"
    "This system cannot use setreuid\n";

constexpr const char *kSeteuidWorks =
    "initial uids (should be {U}/0): r/euid={U}/0\n"
    "after seteuid(1) (should be {U}/1): r/euid={U}/1\n"
    "after seteuid(0) (should be {U}/0): r/euid={U}/0\n"
    "\n"
    "after seteuid(2) (should be {U}/2): r/euid={U}/2\n"
    "after seteuid(0) (should be {U}/0): r/euid={U}/0\n"
    "\n"
    "It is safe to define USESETEUID on this system\n";

constexpr const char *kSeteuidRefused =
    "initial uids (should be {U}/0): r/euid={U}/0\n"
    "seteuid(1) failure\n"
    "after seteuid(1) (should be {U}/1): r/euid={U}/0\n"
    "MAYDAY!  Wrong effective uid\n"
    "after seteuid(0) (should be {U}/0): r/euid={U}/0\n"
    "\n"
    "seteuid(2) failure\n"
    "after seteuid(2) (should be {U}/2): r/euid={U}/0\n"
    "MAYDAY!  Wrong effective uid\n"
    "after seteuid(0) (should be {U}/0): r/euid={U}/0\n"
    "\n"
    "This system cannot use seteuid\n";

constexpr const char *kRunByRoot =
    "initial uids (should be 0/0): r/euid=0/0\n"
    "SETUP ERROR: must be run by a non-root user\n";
constexpr const char *kNotSetuidRoot =
    "initial uids (should be {U}/0): r/euid={U}/{U}\n"
    "SETUP ERROR: re-run set-user-ID root\n";
// Real user root but effective user not: only the first set-up error.
constexpr const char *kSetuidOtherUserRunByRoot =
    "initial uids (should be 0/0): r/euid=0/{U}\n"
    "SETUP ERROR: re-run set-user-ID root\n";

struct UidCase {
    const char *name;
    const char *probe;
    uid_t owner;
    mode_t mode;
    bool run_by_root;
    const char *setpriv_extra;  // more setpriv options, or ""
    const char *expected;
    int status;
};

constexpr UidCase kUidCases[] = {
    {"setreuid_works", PROBE_SETREUID, kRoot, 04755, false, "", kSetreuidWorks, 0},
    {"seteuid_works", PROBE_SETEUID, kRoot, 04755, false, "", kSeteuidWorks, 0},
    {"setreuid_refused", PROBE_SETREUID, kRoot, 04755, false, "--bounding-set=-setuid", kSetreuidRefused, 1},
    {"seteuid_refused", PROBE_SETEUID, kRoot, 04755, false, "--bounding-set=-setuid", kSeteuidRefused, 1},
    {"setreuid_run_by_root", PROBE_SETREUID, kRoot, 04755, true, "", kRunByRoot, 1},
    {"seteuid_run_by_root", PROBE_SETEUID, kRoot, 04755, true, "", kRunByRoot, 1},
    {"setreuid_not_setuid", PROBE_SETREUID, kRoot, 0755, false, "", kNotSetuidRoot, 1},
    {"seteuid_not_setuid", PROBE_SETEUID, kRoot, 0755, false, "", kNotSetuidRoot, 1},
    {"setreuid_setuid_other", PROBE_SETREUID, kOwnerUser, 04755, true, "", kSetuidOtherUserRunByRoot, 1},
    {"seteuid_setuid_other", PROBE_SETEUID, kOwnerUser, 04755, true, "", kSetuidOtherUserRunByRoot, 1},
};

// ---- group-ID probes ------------------------------------------------------

// setgid(R) moves only the effective group ID; the saved one stays the
// file's group, so setgid() back to it succeeds.
constexpr const char *kDropgidKeepsSaved =
    "initial gids (should be {U}/{G}): r/egid={U}/{G}\n"
    "setgid({U})=0 ok\n"
    "after setgid() (should be {U}/{U}): r/egid={U}/{U}\n"
    "MAYDAY!  setgid({G}) succeeded (should have failed)\n"
    "after setgid() to egid (should be {U}/{U}): r/egid={U}/{G}\n"
    "MAYDAY!  Wrong effective gid\n"
    "\n"
    "\n"
    "This system cannot use setgid to give up set-group-ID rights\n"
    "Maybe compile with -DHASSETEGID and try again\n"
    "Maybe compile with -DHASSETREGID and try again\n"
    "Maybe compile with -DHASSETRESGID and try again\n";

constexpr const char *kDropgidSetup =
    "initial gids (should be {U}/{U}): r/egid={U}/{U}\n"
    "SETUP ERROR: re-run set-group-ID guest\n"
    "Use chgrp(1) and chmod(1)\n"
    "For example, do this as root (nobody is the name of a group in this example):\n"
    "# chgrp nobody {P}\n"
    "# chmod g+s {P}\n";

// setgid(E) leaves the real group ID alone.
constexpr const char *kSetgidLeavesReal =
    "initial gids (should be {U}/{G}): r/egid={U}/{G}\n"
    "setgid({G})=0 ok\n"
    "after setgid() (should be {G}/{G}): r/egid={U}/{G}\n"
    "MAYDAY!  Wrong real gid\n"
    "setgid(0) failed (this is correct)\n"
    "after setgid(0) (should be {G}/{G}): r/egid={U}/{G}\n"
    "MAYDAY!  Wrong real gid\n"
    "\n"
    "\n"
    "This system cannot use setgid to set the real gid to the effective gid\n"
    "and clear the saved gid.\n";

// Installed with group root, setgid(0) is a move to the saved group ID.
constexpr const char *kSetgidRootGroup =
    "initial gids (should be {U}/0): r/egid={U}/0\n"
    "setgid(0)=0 ok\n"
    "after setgid() (should be 0/0): r/egid={U}/0\n"
    "MAYDAY!  Wrong real gid\n"
    "MAYDAY!  setgid(0) succeeded (should have failed)\n"
    "after setgid(0) (should be 0/0): r/egid={U}/0\n"
    "MAYDAY!  Wrong real gid\n"
    "\n"
    "\n"
    "This system cannot use setgid to set the real gid to the effective gid\n"
    "and clear the saved gid.\n";

constexpr const char *kSetgidSetup =
    "initial gids (should be {U}/{U}): r/egid={U}/{U}\n"
    "SETUP ERROR: re-run set-group-ID guest\n";

// Marks a row whose file belongs to the invoking user's own group.
constexpr gid_t kGroupUser = static_cast<gid_t>(-2);

struct GidCase {
    const char *name;
    const char *probe;
    gid_t group;
    mode_t mode;
    const char *expected;
    int status;
};

constexpr GidCase kGidCases[] = {
    {"dropgid_keeps_saved_gid", PROBE_DROPGID, kGuestGroup, 02755, kDropgidKeepsSaved, 1},
    {"setgid_leaves_real_gid", PROBE_SETGID, kGuestGroup, 02755, kSetgidLeavesReal, 1},
    {"setgid_root_group", PROBE_SETGID, 0, 02755, kSetgidRootGroup, 1},
    {"dropgid_not_setgid", PROBE_DROPGID, kGuestGroup, 0755, kDropgidSetup, 1},
    {"dropgid_own_group", PROBE_DROPGID, kGroupUser, 02755, kDropgidSetup, 1},
    {"setgid_not_setgid", PROBE_SETGID, kGuestGroup, 0755, kSetgidSetup, 1},
    {"setgid_own_group", PROBE_SETGID, kGroupUser, 02755, kSetgidSetup, 1},
};

// Runs one user-ID row with `user` as the unprivileged user.
void run_uid_case(Sandbox &box, const UidCase &c, uid_t user) {
    SCOPED_TRACE(c.name);
    const uid_t owner = c.owner == kOwnerUser ? user : c.owner;
    const std::string copy = box.install(c.probe, c.name, owner, 0, c.mode);
    ASSERT_FALSE(copy.empty());
    std::vector<std::string> extra;
    if (*c.setpriv_extra != '\0') extra.emplace_back(c.setpriv_extra);
    const Identity who = c.run_by_root ? as_self() : as_user(user, kNogroup, extra);
    expect_run(run_probe(copy, who), expand(c.expected, {{"U", id_text(user)}}), c.status);
}

// Runs one group-ID row as `user`/`group`; the copy keeps root as owner.
void run_gid_case(Sandbox &box, const GidCase &c, uid_t user, gid_t group, gid_t guest) {
    SCOPED_TRACE(c.name);
    const gid_t file_group = c.group == kGroupUser ? group : c.group == kGuestGroup ? guest : c.group;
    const std::string copy = box.install(c.probe, c.name, kRoot, file_group, c.mode);
    ASSERT_FALSE(copy.empty());
    const std::string expected =
        expand(c.expected, {{"U", id_text(group)}, {"G", id_text(file_group)}, {"P", copy}});
    expect_run(run_probe(copy, as_user(user, group)), expected, c.status);
}

// True when `id` is mapped in this user namespace (IDs outside the map
// cannot be taken on).
bool id_mapped(const char *map_file, unsigned id) {
    std::ifstream in(map_file);
    unsigned long inside = 0, outside = 0, count = 0;
    while (in >> inside >> outside >> count) {
        if (id >= inside && id - inside < count) return true;
    }
    return false;
}

class SetidProbes : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto why = setid_skip_reason(); !why.empty()) GTEST_SKIP() << why;
        ASSERT_FALSE(box_.path().empty()) << box_.error();
    }
    Sandbox box_;
};

TEST_F(SetidProbes, UserIdProbesAndTheirSetupErrors) {
    for (const auto &c : kUidCases) run_uid_case(box_, c, kNobody);
}

TEST_F(SetidProbes, GroupIdProbesAndTheirSetupErrors) {
    for (const auto &c : kGidCases) run_gid_case(box_, c, kNobody, kNogroup, kGuestGroup);
}

constexpr const UidCase &kSeteuidWorksCase = kUidCases[1];
static_assert(std::string_view(kSeteuidWorksCase.name) == "seteuid_works");
constexpr const GidCase &kSetgidLeavesRealCase = kGidCases[1];
static_assert(std::string_view(kSetgidLeavesRealCase.name) == "setgid_leaves_real_gid");

TEST_F(SetidProbes, LargeIdsPrintAsNegativeNumbers) {
    if (!id_mapped("/proc/self/uid_map", kLargeId) || !id_mapped("/proc/self/gid_map", kLargeId))
        GTEST_SKIP() << "ID " << kLargeId << " is not mapped in this user namespace";
    ASSERT_EQ(id_text(kLargeId), "-1294967296");
    // A large real user ID, and a large real group ID against a large
    // set-group-ID group.
    run_uid_case(box_, kSeteuidWorksCase, kLargeId);
    run_gid_case(box_, kSetgidLeavesRealCase, kLargeId, kLargeId, kLargeId + 1);
}

}  // namespace
}  // namespace probes
