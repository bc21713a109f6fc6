// qldb::map, the C++ face of the map layer: records in and out, walks over
// the whole map and from a key, descriptors closed on every path, the lock
// each map holds while open, and errors that carry a status and its text.
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <qldb/map.hpp>

#include "child_process.h"
#include "map_fixture.h"

namespace {

using qldb_test::Records;
using qldb_test::ScratchDir;

qldb::open_options creating(const char *type) {
    qldb::open_options o;
    o.type = type;
    o.create = true;
    o.safety = QL_SAFE_CREATE;
    return o;
}

Records all(qldb::map &m) {
    Records out;
    for (auto [key, value] : m) out.emplace_back(key, value);
    return out;
}

Records from(qldb::map &m, std::string_view key) {
    Records out;
    for (const auto &r : m.from(key)) out.emplace_back(r.key, r.value);
    return out;
}

const Records kRecords = {{"alice", "1"}, {"bob", "22"}, {"carol", ""}, {"dave", "4444"}};

void fill(qldb::map &m) {
    for (const auto &[k, v] : kRecords) m.put(k, v);
}

TEST(Map, RecordsGoInAndComeOut) {
    for (const char *type : {"hash", "btree"}) {
        SCOPED_TRACE(type);
        ScratchDir dir;
        qldb::map m(dir.map("m"), qldb::access::write, creating(type));
        fill(m);
        EXPECT_EQ(m.get("bob"), std::optional<std::string_view>("22"));
        EXPECT_EQ(m.get("carol"), std::optional<std::string_view>(""));
        EXPECT_EQ(m.get("nobody"), std::nullopt);
        // Keys and values are bytes, not C strings.
        m.put(std::string_view("a\0b", 3), std::string_view("x\0y", 3));
        EXPECT_EQ(m.get(std::string_view("a\0b", 3)),
                  std::optional<std::string_view>(std::string_view("x\0y", 3)));
        EXPECT_FALSE(m.insert("bob", "other"));
        EXPECT_TRUE(m.insert("erin", "5"));
        EXPECT_EQ(m.get("bob"), std::optional<std::string_view>("22"));
        EXPECT_TRUE(m.erase("erin"));
        EXPECT_FALSE(m.erase("erin"));
        EXPECT_TRUE(m.erase(std::string_view("a\0b", 3)));
        EXPECT_EQ(qldb_test::sorted(all(m)), kRecords);
        m.close();
        // What was written is there for the next reader.
        qldb::map r(dir.map("m"), qldb::access::read, creating(type));
        EXPECT_EQ(qldb_test::sorted(all(r)), kRecords);
    }
}

TEST(Map, WalksFromAKey) {
    ScratchDir dir;
    qldb::map bt(dir.map("bt"), qldb::access::write, creating("btree"));
    fill(bt);
    EXPECT_EQ(from(bt, "bz"), (Records{{"carol", ""}, {"dave", "4444"}}));
    EXPECT_EQ(from(bt, "bob"), (Records{{"bob", "22"}, {"carol", ""}, {"dave", "4444"}}));
    EXPECT_EQ(from(bt, "zz"), Records{});

    // A hash map has no order: the walk starts at the key itself, or yields
    // nothing without it.
    qldb::map h(dir.map("h"), qldb::access::write, creating("hash"));
    fill(h);
    Records got = from(h, "carol");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), (std::pair<std::string, std::string>{"carol", ""}));
    EXPECT_EQ(from(h, "bz"), Records{});

    qldb::map empty(dir.map("e"), qldb::access::write, creating("btree"));
    EXPECT_EQ(all(empty), Records{});
}

// Descriptors are back where they were after a walk left early, an
// exception through a live walk, a move, and a failed open.
TEST(Map, ClosesOnEveryPath) {
    ScratchDir dir;
    { qldb::map m(dir.map("m"), qldb::access::write, creating("hash")); }
    const int before = qldb_test::open_descriptors();
    {
        qldb::map m(dir.map("m"), qldb::access::write);
        fill(m);
        for (const auto &r : m) {
            (void)r;
            break;
        }
        qldb::map moved(std::move(m));
        EXPECT_FALSE(m.is_open());
        m = std::move(moved);
        EXPECT_TRUE(m.is_open());
        EXPECT_EQ(qldb_test::sorted(all(m)), kRecords);
    }
    EXPECT_EQ(qldb_test::open_descriptors(), before);
    EXPECT_THROW(
        {
            qldb::map m(dir.map("m"), qldb::access::read);
            for (const auto &r : m) {
                (void)r;
                throw std::runtime_error("out of the walk");
            }
        },
        std::runtime_error);
    EXPECT_EQ(qldb_test::open_descriptors(), before);
    EXPECT_THROW(qldb::map(dir.map("missing"), qldb::access::read), qldb::error);
    EXPECT_EQ(qldb_test::open_descriptors(), before);
}

TEST(Map, ErrorsCarryTheStatusAndItsText) {
    ScratchDir dir;
    { qldb::map m(dir.map("m"), qldb::access::write, creating("hash")); }
    qldb::map reader(dir.map("m"), qldb::access::read);
    qldb::map closed(dir.map("m"), qldb::access::read);
    closed.close();
    struct Case {
        const char *name;
        std::function<void()> call;
        int status;
        const char *text;
    };
    const Case cases[] = {
        {"missing map", [&] { qldb::map m(dir.map("none"), qldb::access::read); }, ENOENT,
         "no such map file"},
        {"unknown type",
         [&] {
             qldb::open_options o;
             o.type = "HASH";
             qldb::map m(dir.map("m"), qldb::access::read, o);
         },
         QLDB_ST_NO_SUCH_TYPE, "unknown map type"},
        {"a btree opened as hash",
         [&] {
             qldb::map b(dir.map("b"), qldb::access::write, creating("btree"));
             b.close();
             qldb::map m(dir.map("b"), qldb::access::read);
         },
         EINVAL, "not a map of the type asked for"},
        {"store into a map opened for reading", [&] { reader.put("k", "v"); }, EACCES, "storing a record"},
        {"closed map", [&] { (void)closed.get("k"); }, QLDB_ST_BAD_ARGUMENT, "the map is closed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            ADD_FAILURE() << "no exception";
        } catch (const qldb::error &e) {
            EXPECT_EQ(e.status(), c.status);
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
    }
}

// A writer holds an exclusive lock from its open to its close, a reader a
// shared one: another process cannot get in the way meanwhile.
TEST(Map, HoldsItsLockWhileOpen) {
    struct Case {
        const char *name;
        qldb::access held;
        int tried;  // what the other process asks for, without waiting
    };
    const Case cases[] = {
        {"writer keeps out readers", qldb::access::write, LOCK_SH | LOCK_NB},
        {"reader keeps out writers", qldb::access::read, LOCK_EX | LOCK_NB},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        { qldb::map m(dir.map("m"), qldb::access::write, creating("hash")); }
        auto other_lock = [&] {
            auto got = qldb_test::run_in_child([&](const qldb_test::ChildProcess::Report &report) {
                int st = 0;
                auto h = qldb_test::open_map(dir.map("m"), O_RDWR, "hash", &st);
                report(st == 0 ? qldb_lock_map(h.get(), c.tried) : -st);
            });
            return got.empty() ? -1000 : got.front();
        };
        {
            qldb::map m(dir.map("m"), c.held);
            EXPECT_EQ(other_lock(), QLDB_ST_LOCK_REFUSED);
        }
        EXPECT_EQ(other_lock(), 0);
    }
}

}  // namespace
