// qldb::map iterations that outlive the map object, and qldb::reader, the
// map for a long-lived program: no lock held between lookups, and a map file
// rebuilt or changed meanwhile opened afresh.
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <qldb/map.hpp>

#include "child_process.h"
#include "map_fixture.h"

namespace {

using qldb_test::Records;
using qldb_test::ScratchDir;

qldb::open_options creating() {
    qldb::open_options o;
    o.create = true;
    o.safety = QL_SAFE_CREATE;
    return o;
}

void make_map(const std::string &name, const Records &records) {
    qldb::map m(name, qldb::access::write, creating());
    for (const auto &[k, v] : records) m.put(k, v);
}

const Records kRecords = {{"alice", "1"}, {"bob", "22"}, {"carol", "333"}};

// The iteration holds the handle: the map object may go first, a temporary
// map may be walked to the end, and the handle closes with the last of them.
TEST(Map, AnIterationKeepsItsMapOpen) {
    ScratchDir dir;
    make_map(dir.map("m"), kRecords);
    const int before = qldb_test::open_descriptors();
    {
        qldb::iterator it;
        {
            qldb::map m(dir.map("m"), qldb::access::read);
            it = m.begin();
        }
        Records seen;
        for (; it != std::default_sentinel; ++it) seen.emplace_back(it->key, it->value);
        EXPECT_EQ(qldb_test::sorted(seen), kRecords);
    }
    EXPECT_EQ(qldb_test::open_descriptors(), before);

    Records seen;
    for (auto [key, value] : qldb::map(dir.map("m"), qldb::access::read)) seen.emplace_back(key, value);
    EXPECT_EQ(qldb_test::sorted(seen), kRecords);
    EXPECT_EQ(qldb_test::open_descriptors(), before);
}

// close() reports the close's status, so it cannot close under a live
// iteration: it refuses, and works once the iteration is over.
TEST(Map, CloseWaitsForTheIteration) {
    ScratchDir dir;
    make_map(dir.map("m"), kRecords);
    qldb::map m(dir.map("m"), qldb::access::read);
    {
        auto it = m.begin();
        try {
            m.close();
            ADD_FAILURE() << "closed under a live iteration";
        } catch (const qldb::error &e) {
            EXPECT_EQ(e.status(), QLDB_ST_BAD_ARGUMENT);
            EXPECT_STREQ(e.what(), "closing the map: an iteration still reads it");
        }
        EXPECT_TRUE(m.is_open());
        ++it;
        EXPECT_NE(it, std::default_sentinel);
    }
    EXPECT_NO_THROW(m.close());
    EXPECT_FALSE(m.is_open());
}

// Each map's lock is its own: closing a second map on the same file in the
// same process leaves the first one's lock in place.
TEST(Map, TwoMapsOnOneFileKeepTheirLocks) {
    ScratchDir dir;
    make_map(dir.map("m"), kRecords);
    auto writer_lock = [&] {
        auto got = qldb_test::run_in_child([&](const qldb_test::ChildProcess::Report &report) {
            int st = 0;
            auto h = qldb_test::open_map(dir.map("m"), O_RDWR, "hash", &st);
            report(st == 0 ? qldb_lock_map(h.get(), LOCK_EX | LOCK_NB) : -st);
        });
        return got.empty() ? -1000 : got.front();
    };
    qldb::map first(dir.map("m"), qldb::access::read);
    {
        qldb::map second(dir.map("m"), qldb::access::read);
        EXPECT_EQ(second.get("bob"), "22");
    }
    EXPECT_EQ(writer_lock(), QLDB_ST_LOCK_REFUSED) << "the first map's lock went with the second";
    first.close();
    EXPECT_EQ(writer_lock(), 0);
}

// Between lookups a reader holds no lock: a writer in another process gets
// its exclusive lock at once.
TEST(Reader, HoldsNoLockBetweenLookups) {
    ScratchDir dir;
    make_map(dir.map("m"), kRecords);
    qldb::reader r(dir.map("m"));
    EXPECT_EQ(r.get("bob"), "22");
    EXPECT_EQ(r.get("nobody"), std::nullopt);
    auto got = qldb_test::run_in_child([&](const qldb_test::ChildProcess::Report &report) {
        int st = 0;
        auto h = qldb_test::open_map(dir.map("m"), O_RDWR, "hash", &st);
        report(st == 0 ? qldb_lock_map(h.get(), LOCK_EX | LOCK_NB) : -st);
    });
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.front(), 0) << "the writer's lock was refused";
}

// A map changed after the reader opened it is read afresh; one that is gone
// leaves the last list in force; one that cannot be read fails that lookup
// only, and the next one tries again.
TEST(Reader, FollowsTheMapFile) {
    ScratchDir dir;
    const std::string name = dir.map("m"), file = dir.file("m");
    make_map(name, kRecords);
    qldb::reader r(name);
    ASSERT_EQ(r.get("alice"), "1");

    // Rebuilt elsewhere and renamed over the name.
    make_map(dir.map("new"), {{"alice", "rebuilt"}});
    ASSERT_EQ(std::rename(dir.file("new").c_str(), file.c_str()), 0);
    EXPECT_EQ(r.get("alice"), "rebuilt");

    // Changed in place by a writer.
    {
        qldb::map w(name, qldb::access::write);
        w.put("alice", "in place");
    }
    EXPECT_EQ(r.get("alice"), "in place");

    // Gone: the last list stays.
    ASSERT_EQ(unlink(file.c_str()), 0);
    EXPECT_EQ(r.get("alice"), "in place");

    // Not a map: that lookup fails; a good map afterwards is read again.
    FILE *f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("not a map file\n", f);
    std::fclose(f);
    EXPECT_THROW((void)r.get("alice"), qldb::error);
    make_map(dir.map("new"), {{"alice", "back"}});
    ASSERT_EQ(std::rename(dir.file("new").c_str(), file.c_str()), 0);
    EXPECT_EQ(r.get("alice"), "back");
}

TEST(Reader, AMissingMapFailsAtOnce) {
    ScratchDir dir;
    try {
        qldb::reader r(dir.map("none"));
        ADD_FAILURE() << "opened a missing map";
    } catch (const qldb::error &e) {
        EXPECT_EQ(e.status(), ENOENT);
    }
}

}  // namespace
