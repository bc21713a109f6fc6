// probe_pathconf run for real: refused to root, stopped by a directory it
// cannot write, and in a writable one the three findings and the verdict,
// with its test file gone afterwards.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include <gtest/gtest.h>

#include "probe_runner.h"

namespace probes {
namespace {

constexpr const char *kRunAsNonRoot = "*** Run me as a non-root user! ***\n";

// A name made from the template "TXXXXXX": T and six letters or digits.
bool is_test_file_name(std::string_view name) {
    if (name.size() != 7 || name[0] != 'T') return false;
    for (const char c : name.substr(1)) {
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// The test file's name as the second line shows it, or "" if malformed.
std::string name_on_second_line(const std::string &out) {
    constexpr std::string_view kStart = "pathconf(";
    const auto line = out.find('\n');
    if (line == std::string::npos || out.compare(line + 1, kStart.size(), kStart) != 0) return {};
    const auto begin = line + 1 + kStart.size();
    const auto end = out.find(')', begin);
    if (end == std::string::npos) return {};
    const std::string name = out.substr(begin, end - begin);
    return is_test_file_name(name) ? name : std::string();
}

// The line `call` (pathconf or fpathconf) prints for `subject`, from what the
// platform says of `dir`: the probe's file lies in it, on the same file
// system, and is gone by the time the test asks.
std::string claim_line(const char *call, const std::string &subject, const std::string &dir) {
    errno = 0;
    const long claim = pathconf(dir.c_str(), _PC_CHOWN_RESTRICTED);
    const int error = errno;
    char line[256];
    std::snprintf(line, sizeof line, "%s(%s) returns %2d, errno = %d\n", call, subject.c_str(),
                  static_cast<int>(claim), error);
    return line;
}

TEST(PathconfProbe, RefusesToRunAsRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    Sandbox box;
    ASSERT_FALSE(box.path().empty()) << box.error();
    const std::string dir = box.subdir("work", kNobody, 0777);
    const std::string plain = box.install(PROBE_PATHCONF, "plain", 0, 0, 0755);
    expect_run(run_probe(plain, as_self(), dir), kRunAsNonRoot, 64);
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{});

    // Started by nobody, but set-user-ID root.
    if (const auto why = setid_skip_reason(); !why.empty()) GTEST_SKIP() << why;
    const std::string setuid = box.install(PROBE_PATHCONF, "setuid", 0, 0, 04755);
    expect_run(run_probe(setuid, as_user(kNobody, kNogroup), dir), kRunAsNonRoot, 64);
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{});
}

TEST(PathconfProbe, CannotCreateTestFile) {
    if (const auto why = identity_skip_reason(); !why.empty()) GTEST_SKIP() << why;
    Sandbox box;
    ASSERT_FALSE(box.path().empty()) << box.error();
    const std::string probe = box.install(PROBE_PATHCONF, "probe_pathconf", 0, 0, 0755);
    const std::string dir = box.subdir("root-only", 0, 0755);
    const RunResult run = run_probe(probe, as_user(kNobody, kNogroup), dir);
    // The name is the template as the failed mkstemp left it.
    constexpr std::string_view kLine = "*** Could not create test file ";
    EXPECT_TRUE(run.out.size() == kLine.size() + 8 && run.out.compare(0, kLine.size(), kLine) == 0 &&
                is_test_file_name(std::string_view(run.out).substr(kLine.size(), 7)) &&
                run.out.back() == '\n')
        << run.out;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 73);
    EXPECT_EQ(list_dir(dir), std::vector<std::string>{});
}

struct VerdictCase {
    const char *name;
    const char *setpriv_extra;    // "" or capabilities to hand the probe
    const char *fake_fpathconf;   // "" or RESULT,ERRNO for the preloaded shim
    const char *fpathconf_shown;  // "" for the platform's own answer, else the faked one as printed
    const char *last_line;
};

// Ambient CAP_CHOWN lets the unprivileged probe give its file away; the shim
// makes fpathconf answer as on a platform without the restriction.
constexpr const char *kChownCap = "--inh-caps=+chown --ambient-caps=+chown";

constexpr VerdictCase kVerdicts[] = {
    {"restricted", "", "", "", "  fpathconf claims that chown is safe and fchown agrees\n"},
    {"chown_allowed", kChownCap, "", "",
     "  fpathconf claims that chown is safe *** but fchown works anyhow! ***\n"},
    {"claims_unrestricted", "", "-1,0", "-1, errno = 0",
     "  fpathconf claims that chown is not safe *** but in fact it is safe ***\n"},
    {"claims_unrestricted_allowed", kChownCap, "-1,0", "-1, errno = 0",
     "  fpathconf claims that chown is not safe as indeed it is not\n"},
    // A result that is not negative does not outweigh an error number.
    {"errno_without_negative_result", "", "1,22", " 1, errno = 22",
     "  fpathconf claims that chown is not safe *** but in fact it is safe ***\n"},
};

std::vector<std::string> split_words(const std::string &text) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : text + " ") {
        if (c != ' ') {
            word += c;
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    return words;
}

TEST(PathconfProbe, FindingsAndVerdictInWritableDirectory) {
    if (const auto why = identity_skip_reason(); !why.empty()) GTEST_SKIP() << why;
    Sandbox box;
    ASSERT_FALSE(box.path().empty()) << box.error();
    const std::string probe = box.install(PROBE_PATHCONF, "probe_pathconf", 0, 0, 0755);
    const std::string shim = box.install(PROBE_SHIM, "probe_shim.so", 0, 0, 0755);
    ASSERT_FALSE(probe.empty() || shim.empty());

    for (const auto &c : kVerdicts) {
        SCOPED_TRACE(c.name);
        const std::string dir = box.subdir(c.name, kNobody, 0755);
        std::vector<std::string> env;
        if (*c.fake_fpathconf != '\0')
            env = {"LD_PRELOAD=" + shim, std::string("PROBE_SHIM_FPATHCONF=") + c.fake_fpathconf};
        const RunResult run =
            run_probe(probe, as_user(kNobody, kNogroup, split_words(c.setpriv_extra)), dir, env);

        // The test file's name is random; take it from the second line.
        const std::string name = name_on_second_line(run.out);
        ASSERT_FALSE(name.empty()) << run.out;
        const std::string fpathconf_line =
            *c.fpathconf_shown == '\0' ? claim_line("fpathconf", name, dir)
                                       : "fpathconf(" + name + ") returns " + c.fpathconf_shown + "\n";
        const std::string expected = claim_line("pathconf", ".", dir) + claim_line("pathconf", name, dir) +
                                     fpathconf_line + c.last_line;
        expect_run(run, expected, 0);
        EXPECT_EQ(list_dir(dir), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace probes
