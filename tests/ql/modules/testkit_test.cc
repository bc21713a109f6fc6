// The harness, seen from outside: a plain C program on it is run with
// various command lines and its two output streams and exit status compared
// byte for byte.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ql/ql.h>

namespace {
const std::string kProg = QL_TESTKIT_PROG;

struct ProgramRun {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or 128 + signal
};

using FilePtr = std::unique_ptr<FILE, decltype(&fclose)>;

std::string slurp(FILE *f) {
    std::string text;
    rewind(f);
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    return text;
}

// Runs the program with the given arguments; its streams go to scratch files
// so that both can be read in full after it ended.
ProgramRun run_prog(std::vector<std::string> args) {
    FilePtr out(tmpfile(), fclose), err(tmpfile(), fclose);
    if (!out || !err) ADD_FAILURE() << "tmpfile failed";
    if (!out || !err) return {};
    args.insert(args.begin(), kProg);
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fileno(out.get()), 1);
        dup2(fileno(err.get()), 2);
        alarm(20);  // a hung harness fails the test instead of blocking it
        execv(kProg.c_str(), argv.data());
        _exit(127);
    }
    ProgramRun r;
    int wstatus = 0;
    if (pid < 0 || waitpid(pid, &wstatus, 0) != pid) {
        ADD_FAILURE() << "could not run " << kProg;
        return r;
    }
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = slurp(out.get());
    r.err = slurp(err.get());
    return r;
}

std::string help_text() {
    return kProg +
           " [-h] [-d debugging] [-v]\n\nChecks of the test harness.\n\n"
           "-h\t\tDisplay this help information.\n"
           "-d debugging\tSet debug activation levels.\n"
           "-v\t\tVerbose output.\n";
}

std::string usage_text() {
    return "Usage: " + kProg + " [-h] [-v]\nUse " + kProg + " -h for help.\n";
}

const std::string kBad = "bad! testkit_prog.c:1000 ql_strrevcmp(\"abc\", \"bc\") == 0\n";

struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

TEST(Testkit, CommandLinesAndReports) {
    const Case cases[] = {
        {"help", {"-h"}, help_text() + "a=0 b=0\n", "", 0},
        {"settings before help are taken", {"-d", "a.1", "-h"}, help_text() + "a=1 b=0\n", "", 0},
        {"settings accumulate",
         {"-d", "a.3", "-d", "b", "p"},
         "a=3 b=1\n",
         "1 of 1 tests completed successfully\n",
         0},
        {"unknown option",
         {"-x", "-v", "p"},
         "a=0 b=0\n",
         "Unknown command line option -x\n" + usage_text(),
         1},
        {"-d without a value",
         {"-v", "-d"},
         "a=0 b=0\n",
         "Unknown command line option -d\n" + usage_text(),
         1},
        {"no checks", {}, "a=0 b=0\n", "0 of 0 tests completed successfully\n", 0},
        {"quiet",
         {"pf", "p"},
         "a=0 b=0\n",
         "2.." + kBad + "2 of 3 tests completed successfully\n*** 1 error in test! ***\n",
         1},
        {"verbose",
         {"-v", "pf"},
         "a=0 b=0\n",
         "1..ok\n2.." + kBad + "1 of 2 tests completed successfully\n*** 1 error in test! ***\n",
         1},
        {"two errors",
         {"fpf"},
         "a=0 b=0\n",
         "1.." + kBad + "3.." + kBad + "1 of 3 tests completed successfully\n*** 2 errors in test! ***\n",
         2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProgramRun r = run_prog(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
}

// In-process: a second ql_test_begin must parse its command line from the
// start and begin counting afresh.
TEST(Testkit, BeginAgainRestartsOptionsAndCounters) {
    char prog[] = "prog", vflag[] = "-v", dflag[] = "-d", dvalue[] = "testkit_again.4";
    char *first[] = {prog, vflag, nullptr};
    ql_test_begin(2, first, "first");
    EXPECT_EQ(QlTestVerbose, 1);
    EXPECT_EQ(ql_test(7, "seven", "file", 1), 7);
    EXPECT_EQ(ql_test(0, "zero", "file", 2), 0);
    EXPECT_EQ(QlTestIndex, 2);
    EXPECT_EQ(QlTestNumErrors, 1);

    // A scan that went on where the first one ended would miss "-d".
    char *second[] = {prog, dflag, dvalue, nullptr};
    ql_test_begin(3, second, "second");
    EXPECT_EQ(QlTestVerbose, 0);
    EXPECT_EQ(QlTestIndex, 0);
    EXPECT_EQ(QlTestNumErrors, 0);
    static QlDebugObject object = QL_DEBUG_INIT("testkit_again");
    EXPECT_EQ(ql_debug_loadlevel(&object), 4);
    EXPECT_EQ(ql_test_end(), 0);
}
}  // namespace
