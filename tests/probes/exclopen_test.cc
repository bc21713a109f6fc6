// probe_exclopen run for real: in a directory that does not exist, in one of
// the tests' own (where Linux refuses the link), in one whose name does not
// fit the probe's name buffers, and with a preloaded open() that behaves as
// on platforms with other verdicts. Every run must leave its names behind.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>

#include <gtest/gtest.h>

#include "probe_runner.h"

namespace probes {
namespace {

// The attacker and attackee names of the process `pid` left in `dir`.
std::vector<std::string> leftovers(const std::string &dir, pid_t pid) {
    const std::string suffix = std::string(".").append(std::to_string(pid)).append(".");
    std::vector<std::string> found;
    for (const auto &name : list_dir(dir)) {
        if (name.rfind("attacker" + suffix, 0) == 0 || name.rfind("attackee" + suffix, 0) == 0)
            found.push_back(name);
    }
    return found;
}

// The probe reads the time for each name, so each {T1}/{T2} may be any second
// between the start and the end of the run, the second no earlier than the
// first. True when `out` is `text` for one such choice.
bool matches_some_time(const std::string &out, const std::string &text, pid_t pid, time_t from, time_t to) {
    for (time_t t1 = from; t1 <= to; ++t1) {
        for (time_t t2 = t1; t2 <= to; ++t2) {
            const std::string candidate = expand(
                text, {{"PID", std::to_string(pid)}, {"T1", std::to_string(t1)}, {"T2", std::to_string(t2)}});
            if (out == candidate) return true;
        }
    }
    return false;
}

struct TimedRun {
    RunResult run;
    time_t from;
    time_t to;
};

TimedRun run_timed(const std::string &probe, const std::vector<std::string> &env = {}) {
    TimedRun timed;
    timed.from = time(nullptr);
    timed.run = run_probe(probe, as_self(), {}, env);
    timed.to = time(nullptr);
    return timed;
}

bool make_dir(const std::string &dir) {
    return mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

// Whether the names in the tests' directory fit the probe's 128-byte
// buffers: "/attacker." and at most 7 + 1 + 10 digits of PID and time.
bool test_dir_fits() {
    return std::strlen(PROBE_TEST_EXCLOPEN_DIR) + 28 < 128;
}

TEST(ExclopenProbe, DefaultDirectoryMissing) {
    struct stat st;
    if (lstat(PROBE_EXCLOPEN_DEFAULT_DIR, &st) == 0)
        GTEST_SKIP() << PROBE_EXCLOPEN_DEFAULT_DIR
                     << " exists on this machine; the missing-directory case cannot run";
    const auto [run, from, to] = run_timed(PROBE_EXCLOPEN);
    const std::string dir = PROBE_EXCLOPEN_DEFAULT_DIR;
    const std::string text = "Could not create " + dir + "/attacker.{PID}.{T1}->" + dir +
                             "/attackee.{PID}.{T2} symlink: " + std::to_string(ENOENT) + "\n";
    EXPECT_TRUE(matches_some_time(run.out, text, run.pid, from, to)) << run.out;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 1);
}

TEST(ExclopenProbe, RefusesTheLinkAndCleansUp) {
    if (!test_dir_fits()) GTEST_SKIP() << PROBE_TEST_EXCLOPEN_DIR << " is too long for the probe's names";
    ASSERT_TRUE(make_dir(PROBE_TEST_EXCLOPEN_DIR)) << std::strerror(errno);
    const RunResult run = run_probe(PROBE_EXCLOPEN_TESTDIR, as_self());
    expect_run(run,
               "Good show!  Exclusive open works properly with symbolic links (errno = " +
                   std::to_string(EEXIST) + ").\n",
               0);
    EXPECT_EQ(leftovers(PROBE_TEST_EXCLOPEN_DIR, run.pid), std::vector<std::string>{});
}

// The other verdicts, from an open() that behaves as on other platforms.
struct OpenCase {
    const char *name;
    const char *how;  // PROBE_SHIM_OPEN
    const char *expected;
    int status;
};

constexpr OpenCase kOpenCases[] = {
    {"follows_the_link", "follow",
     "Bad news: you can do an exclusive open through a symbolic link\n"
     "\tBe sure you #define BOGUS_O_EXCL in \n",
     1},
    {"fails_but_creates", "fail-after-create",
     "Weird.  Open failed but {DIR}/attackee.{PID}.{T2} was created anyhow (errno = {EEXIST})\n", 1},
    {"opens_without_creating", "open-without-create",
     "Weird.  Open succeeded but {DIR}/attackee.{PID}.{T2} was not created\n", 2},
};

TEST(ExclopenProbe, OtherPlatformsVerdictsAndCleanUp) {
    if (!test_dir_fits()) GTEST_SKIP() << PROBE_TEST_EXCLOPEN_DIR << " is too long for the probe's names";
    ASSERT_TRUE(make_dir(PROBE_TEST_EXCLOPEN_DIR)) << std::strerror(errno);
    for (const auto &c : kOpenCases) {
        SCOPED_TRACE(c.name);
        const auto [run, from, to] =
            run_timed(PROBE_EXCLOPEN_TESTDIR,
                      {std::string("LD_PRELOAD=") + PROBE_SHIM, std::string("PROBE_SHIM_OPEN=") + c.how});
        const std::string text =
            expand(c.expected, {{"DIR", PROBE_TEST_EXCLOPEN_DIR}, {"EEXIST", std::to_string(EEXIST)}});
        EXPECT_TRUE(matches_some_time(run.out, text, run.pid, from, to)) << run.out;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, c.status);
        // Includes a target that the open created through the link.
        EXPECT_EQ(leftovers(PROBE_TEST_EXCLOPEN_DIR, run.pid), std::vector<std::string>{});
    }
}

// A directory name longer than the name buffers: the link is reported as not
// made, and nothing is unlinked, least of all the path the cut-off name
// happens to spell.
TEST(ExclopenProbe, NameTooLongForItsBuffer) {
    constexpr size_t kBuffer = 128;
    const std::string long_dir = PROBE_LONG_EXCLOPEN_DIR;
    const std::string cut = long_dir.substr(0, kBuffer - 1);
    const std::string parent = long_dir.substr(0, long_dir.find_last_of('/'));
    if (cut.size() <= parent.size() + 1)
        GTEST_SKIP() << "the build directory's name is too long to place a file at the cut-off name";
    {
        std::ofstream bystander(cut);
        ASSERT_TRUE(bystander.good()) << cut;
    }
    const RunResult run = run_probe(PROBE_EXCLOPEN_LONGDIR, as_self());
    struct stat st;
    const bool kept = stat(cut.c_str(), &st) == 0;
    unlink(cut.c_str());
    expect_run(
        run, "Could not create " + cut + "->" + cut + " symlink: " + std::to_string(ENAMETOOLONG) + "\n", 1);
    EXPECT_TRUE(kept) << cut << " was removed";
}

}  // namespace
}  // namespace probes
