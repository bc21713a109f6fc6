// Maps written through the layer are ordinary Berkeley DB files: the
// distribution's own tools read them, and files those tools write open here.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "map_fixture.h"

namespace {

using qldb_test::Map;
using qldb_test::open_map;
using qldb_test::Records;
using qldb_test::ScratchDir;

constexpr const char kDumpTool[] = QLDB_DUMP_TOOL;
constexpr const char kLoadTool[] = QLDB_LOAD_TOOL;

// Runs a command line; returns its exit status and its standard output.
int run(const std::string &command, std::string *output = nullptr) {
    // popen hands the command to the shell, so callers can use pipelines and must quote file
    // names. For a pipeline the status is that of its last command.
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[4096];
    size_t n;
    // The output is read to its end even when the caller does not want it, so the command never
    // blocks on a full pipe or is killed for writing to a closed one.
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        if (output != nullptr) output->append(buffer, n);
    }
    const int status = pclose(pipe);
    // A command ended by a signal gives -1, which no exit status can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class QldbInterop : public testing::Test {
  protected:
    void SetUp() override {
        if (kDumpTool[0] == '\0' || kLoadTool[0] == '\0') {
            GTEST_SKIP() << "db5.3_dump / db5.3_load were not found when the tests were configured";
        }
    }
    ScratchDir dir_;
};

TEST_F(QldbInterop, DumpReadsAMapWrittenThroughTheLayer) {
    for (const char *type : {"hash", "btree"}) {
        SCOPED_TRACE(type);
        {
            // The block closes the map before the dump tool opens the file.
            Map m = open_map(dir_.map(type), O_RDWR | O_CREAT, type);
            ASSERT_TRUE(m);
            ASSERT_EQ(qldb_test::put_all(m.get(), {{"postmaster", "root"}, {"abuse", "postmaster"}}), 0);
        }
        std::string dump;
        ASSERT_EQ(run(std::string(kDumpTool) + " -p '" + dir_.file(type) + "'", &dump), 0);
        EXPECT_NE(dump.find(std::string("type=") + type + "\n"), std::string::npos) << dump;
        // The dump writes a key line and then its value line, each led by a space. Matching both
        // lines together checks the pairing, not just that the words occur.
        EXPECT_NE(dump.find("\n postmaster\n root\n"), std::string::npos) << dump;
        EXPECT_NE(dump.find("\n abuse\n postmaster\n"), std::string::npos) << dump;
    }
}

TEST_F(QldbInterop, MapsMadeByLoadOpenThroughTheLayer) {
    struct Case {
        const char *method;
        const char *type;  // asked of the layer
    };
    // Each method appears twice; the file is loaded on first use and shared by the later case.
    constexpr Case kCases[] = {
        {"hash", "hash"}, {"btree", "btree"}, {"btree", "implicit"}, {"hash", nullptr}};
    for (const Case &c : kCases) {
        SCOPED_TRACE(std::string(c.method) + " as " + (c.type ? c.type : "null"));
        const std::string file = dir_.file(c.method);
        if (access(file.c_str(), F_OK) != 0) {
            const std::string input = "alice\nalice@example.org\nbob\nbob@example.org\n";
            // The text goes to printf as the argument of %s, so it is not read as a format. With
            // -T, db5.3_load takes alternating key and value lines.
            ASSERT_EQ(run("printf '" + std::string("%s") + "' '" + input + "' | " + kLoadTool + " -T -t " +
                          c.method + " '" + file + "'"),
                      0);
            // A fixed mode keeps the test independent of the umask the load tool ran under.
            ASSERT_EQ(chmod(file.c_str(), 0640), 0);
        }
        int st = -1;
        Map m = open_map(dir_.map(c.method), O_RDONLY, c.type, &st);
        ASSERT_TRUE(m) << st;
        EXPECT_EQ(qldb_test::sorted(qldb_test::walk(m.get())),
                  (Records{{"alice", "alice@example.org"}, {"bob", "bob@example.org"}}));
        EXPECT_EQ(qldb_test::fetch(m.get(), "bob"), "bob@example.org");
    }
}

TEST_F(QldbInterop, DumpAndLoadRoundTripAWrittenMap) {
    Records records;
    for (int i = 0; i < 500; ++i)
        records.emplace_back("user" + std::to_string(i), "box" + std::to_string(i * 7));
    {
        Map m = open_map(dir_.map("big"), O_RDWR | O_CREAT, "btree");
        ASSERT_TRUE(m);
        ASSERT_EQ(qldb_test::put_all(m.get(), records), 0);
    }
    // No -t is given here: the load tool takes the access method from the header of the dump.
    ASSERT_EQ(run(std::string(kDumpTool) + " '" + dir_.file("big") + "' | " + kLoadTool + " '" +
                  dir_.file("copy") + "'"),
              0);
    ASSERT_EQ(chmod(dir_.file("copy").c_str(), 0640), 0);
    Map copy = open_map(dir_.map("copy"), O_RDONLY, "btree");
    ASSERT_TRUE(copy);
    // The walk is left unsorted on purpose: a btree yields byte order, with user10 before user2,
    // and the copy must have kept it.
    EXPECT_EQ(qldb_test::walk(copy.get()), qldb_test::sorted(records));
}

}  // namespace
