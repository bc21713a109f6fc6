// Writers, readers and a rebuild working on one map at once, as separate
// processes: qldb-tool writers adding in place, a qldb-tool make renaming a
// new map over the old one, and readers opening with a shared lock. Every
// process does a fixed amount of work; nothing depends on how they happen to
// interleave, only the checks afterwards do.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "map_fixture.h"

extern char **environ;

namespace {

using qldb_test::ChildProcess;
using qldb_test::ScratchDir;

constexpr int kWriters = 4;
constexpr int kKeysPerWriter = 4000;
constexpr int kReplacementKeys = 3000;
constexpr int kReaders = 3;
constexpr int kLookupsPerPass = 50;
constexpr int kRounds = 2;

// Keys are built by appending: gcc 12 at -O3 takes a literal added in front
// of a temporary string for an overlapping copy (-Wrestrict).
std::string writer_key(int round, int writer, int i) {
    std::string key = "r";
    key += std::to_string(round);
    key += 'w';
    key += std::to_string(writer);
    key += '-';
    key += std::to_string(i);
    key += "@example.com";
    return key;
}
std::string replacement_key(int round, int i) {
    std::string key = "r";
    key += std::to_string(round);
    key += "new-";
    key += std::to_string(i);
    key += "@example.com";
    return key;
}
// A value a reader can check for wholeness: it repeats its key.
std::string value_for(const std::string &key) {
    return "v:" + key + ":" + key;
}

void write_lines(const std::string &file, const std::vector<std::string> &keys) {
    std::ofstream out(file);
    for (const auto &k : keys) out << k << ' ' << value_for(k) << '\n';
}

// Starts qldb-tool with stdin from a file and its output in another.
pid_t spawn_tool(const std::vector<std::string> &args, const std::string &input, const std::string &log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char *> argv{const_cast<char *>(QLDB_TOOL)};
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, QLDB_TOOL, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int exit_status(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) == -1) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string contents(const std::string &file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A reader: passes of lookups, each under its own LOCK_SH open, until the
// file `done` appears, and one pass after that. Reports the number of wrong
// results (a value that is not whole, a failed lookup, an open failing
// other than by the map being absent or renamed under it), then the number
// of records found, so that a reader that never saw the map cannot pass.
void read_continuously(const std::string &map, const std::string &done, const std::vector<std::string> &keys,
                       int seed, const ChildProcess::Report &report) {
    qldb_user_ident who = qldb_test::current_user();
    unsigned next = static_cast<unsigned>(seed) * 7919u + 1;
    int wrong = 0;
    int found = 0;
    for (bool last = false; !last;) {
        last = access(done.c_str(), F_OK) == 0;
        // A pause between passes: fcntl lets shared locks held back to back
        // starve a writer waiting for its exclusive one.
        usleep(1000);
        qldb_handle *h = nullptr;
        const int st =
            qldb_open_locked(&h, map.c_str(), O_RDONLY, S_IRUSR, 0, nullptr, &who, nullptr, LOCK_SH);
        // No map yet (or a file just made that holds none yet), or a
        // rebuild renamed over the file between check and open: the
        // documented answers, tried again in the next pass.
        if (st == QLDB_ST_NO_SUCH_TYPE || st == QL_SAFE_E_CHANGED) continue;
        if (st != 0) {
            ++wrong;
            continue;
        }
        for (int i = 0; i < kLookupsPerPass; ++i) {
            next = next * 1103515245u + 12345u;
            const std::string &key = keys[(next >> 8) % keys.size()];
            qldb_datum k = qldb_test::datum(key), v{};
            const int got = h->get(h, &k, &v, 0);
            if (got == QLDB_ST_NOT_FOUND) continue;
            if (got != 0 || qldb_test::text(v) != value_for(key)) ++wrong;
            ++found;
        }
        if (h->close(h) != 0) ++wrong;
        qldb_free_database(h);
    }
    report(wrong);
    report(found);
}

class QldbConcurrency : public testing::Test {
  protected:
    std::string map() const { return dir_.map("shared"); }

    // The map's records, walked under a shared lock.
    std::set<std::pair<std::string, std::string>> records() {
        qldb_user_ident who = qldb_test::current_user();
        qldb_handle *h = nullptr;
        EXPECT_EQ(qldb_open_locked(&h, map().c_str(), O_RDONLY, S_IRUSR, 0, nullptr, &who, nullptr, LOCK_SH),
                  0);
        if (h == nullptr) return {};
        qldb_test::Map owner(h);
        auto walked = qldb_test::walk(h);
        return {walked.begin(), walked.end()};
    }

    void expect_verified() {
        const std::string command = std::string(QLDB_VERIFY_TOOL) + " -q " + dir_.file("shared");
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }

    // Runs the writers, with a replacing make among them when replacement
    // keys are given, and the readers, all at once; checks every exit.
    void run_round(int round, const std::vector<std::string> &replacement) {
        std::vector<std::string> universe = replacement;
        std::vector<std::string> inputs;
        for (int w = 0; w < kWriters; ++w) {
            std::vector<std::string> keys;
            for (int i = 0; i < kKeysPerWriter; ++i) keys.push_back(writer_key(round, w, i));
            universe.insert(universe.end(), keys.begin(), keys.end());
            inputs.push_back(dir_.path() + "/in" + std::to_string(w));
            write_lines(inputs.back(), keys);
        }
        const std::string replacement_input = dir_.path() + "/in-new";
        write_lines(replacement_input, replacement);

        const std::string done = dir_.path() + "/writers-done";
        std::remove(done.c_str());
        std::vector<std::unique_ptr<ChildProcess>> readers;
        for (int r = 0; r < kReaders; ++r) {
            readers.push_back(std::make_unique<ChildProcess>([&](const ChildProcess::Report &report) {
                read_continuously(map(), done, universe, r, report);
            }));
        }
        std::vector<std::pair<std::string, pid_t>> tools;
        for (int w = 0; w < kWriters; ++w) {
            // The rebuild starts among the writers, half of them before it.
            if (w == kWriters / 2 && !replacement.empty()) {
                tools.emplace_back("make",
                                   spawn_tool({"make", map()}, replacement_input, dir_.path() + "/log-new"));
            }
            const std::string log = dir_.path() + "/log" + std::to_string(w);
            tools.emplace_back(log, spawn_tool({"make", "-a", map()}, inputs[w], log));
        }
        for (const auto &[what, pid] : tools) {
            ASSERT_GT(pid, 0);
            EXPECT_EQ(exit_status(pid), 0)
                << what << ": " << contents(what == "make" ? dir_.path() + "/log-new" : what);
        }
        std::ofstream(done).put('\n');
        for (int r = 0; r < kReaders; ++r) {
            SCOPED_TRACE(testing::Message() << "reader " << r);
            EXPECT_EQ(readers[r]->next(60000), std::optional<int>(0)) << "wrong results";
            EXPECT_GT(readers[r]->next(10000).value_or(0), 0) << "records found";
            EXPECT_TRUE(readers[r]->finished_cleanly());
        }
    }

    ScratchDir dir_;
};

TEST_F(QldbConcurrency, InPlaceWritersLoseNoRecord) {
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        // The writers also race to create the map.
        std::remove(dir_.file("shared").c_str());
        run_round(round, {});
        const auto got = records();
        EXPECT_EQ(got.size(), static_cast<size_t>(kWriters * kKeysPerWriter));
        int missing = 0;
        for (int w = 0; w < kWriters; ++w) {
            for (int i = 0; i < kKeysPerWriter; ++i) {
                const std::string k = writer_key(round, w, i);
                missing += got.count({k, value_for(k)}) == 0;
            }
        }
        EXPECT_EQ(missing, 0);
        expect_verified();
    }
}

TEST_F(QldbConcurrency, ARebuildAmongWritersLeavesEachWriterWholeOrAbsent) {
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        std::vector<std::string> replacement;
        for (int i = 0; i < kReplacementKeys; ++i) replacement.push_back(replacement_key(round, i));
        run_round(round, replacement);

        const auto got = records();
        size_t expected = replacement.size();
        for (const auto &k : replacement) EXPECT_EQ(got.count({k, value_for(k)}), 1u) << k;
        for (int w = 0; w < kWriters; ++w) {
            int present = 0;
            for (int i = 0; i < kKeysPerWriter; ++i) {
                const std::string k = writer_key(round, w, i);
                present += got.count({k, value_for(k)}) != 0;
            }
            EXPECT_TRUE(present == 0 || present == kKeysPerWriter) << "writer " << w << ": " << present;
            expected += present;
        }
        // Nothing else: the previous round's map was replaced as a whole.
        EXPECT_EQ(got.size(), expected);
        expect_verified();
    }
}

}  // namespace
