// Cursor walks, range positions, stores and deletes through a cursor.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "internal/bdb.h"
#include "map_fixture.h"

namespace {

using qldb_test::Cursor;
using qldb_test::datum;
using qldb_test::Map;
using qldb_test::open_map;
using qldb_test::Records;
using qldb_test::ScratchDir;
using qldb_test::text;

// Each test runs once per access method; GetParam() is the type name the map is created with.
class QldbCursors : public testing::TestWithParam<const char *> {
  protected:
    void SetUp() override {
        map_ = open_map(dir_.map("m"), O_RDWR | O_CREAT, GetParam());
        ASSERT_TRUE(map_);
    }
    Cursor cursor() {
        qldb_cursor *c = nullptr;
        EXPECT_EQ(map_->cursor(map_.get(), &c, 0), 0);
        return Cursor(c);
    }

    // Members are destroyed in reverse order, so the map is closed before its directory goes.
    ScratchDir dir_;
    Map map_;
};

TEST_P(QldbCursors, EmptyMapEndsAtOnce) {
    Cursor c = cursor();
    // The datums start with known text, so a get that touches them at the end of data would be
    // noticed.
    qldb_datum k = datum("kept"), v = datum("kept too");
    for (uint32_t position : {QLDB_CURSOR_FIRST, QLDB_CURSOR_LAST, QLDB_CURSOR_NEXT}) {
        SCOPED_TRACE(position);
        EXPECT_EQ(c->get(c.get(), &k, &v, position), QLDB_ST_END_OF_DATA);
        EXPECT_EQ(text(k), "kept");
        EXPECT_EQ(text(v), "kept too");
    }
}

TEST_P(QldbCursors, WalkYieldsEveryRecordOnceThenEnds) {
    Records records;
    // The keys run from key1000 to key1199. Their equal width makes string order the same as
    // insertion order, so the sorted walk can be compared with records as it stands.
    for (int i = 0; i < 200; ++i) records.emplace_back("key" + std::to_string(1000 + i), std::to_string(i));
    ASSERT_EQ(qldb_test::put_all(map_.get(), records), 0);

    Cursor c = cursor();
    Records seen;
    qldb_datum k{}, v{};
    int st = c->get(c.get(), &k, &v, QLDB_CURSOR_FIRST);
    for (; st == 0; st = c->get(c.get(), &k, &v, QLDB_CURSOR_NEXT)) seen.emplace_back(text(k), text(v));
    EXPECT_EQ(st, QLDB_ST_END_OF_DATA);
    // This has to stop the test when nothing was seen, because back() on an empty vector is
    // undefined.
    ASSERT_FALSE(seen.empty());
    // The datums still hold the last record after the end.
    EXPECT_EQ(text(k), seen.back().first);
    EXPECT_EQ(text(v), seen.back().second);
    // A hash walk comes in no useful order, so the records are sorted before comparing; a repeated
    // record would still show as an extra entry.
    EXPECT_EQ(qldb_test::sorted(seen), records);

    // LAST is the walk's last record.
    ASSERT_EQ(c->get(c.get(), &k, &v, QLDB_CURSOR_LAST), 0);
    EXPECT_EQ(text(k), seen.back().first);
}

TEST_P(QldbCursors, InvalidPositionIsRefusedByBerkeleyDb) {
    ASSERT_EQ(qldb_test::put_all(map_.get(), {{"a", "1"}}), 0);
    Cursor c = cursor();
    qldb_datum k{}, v{};
    // 4 is the first number past QLDB_CURSOR_RANGE, which is 3. The get after the loop shows that
    // a refused position leaves the cursor usable.
    for (uint32_t position : {4u, 7u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(position);
        EXPECT_EQ(c->get(c.get(), &k, &v, position), EINVAL);
    }
    ASSERT_EQ(c->get(c.get(), &k, &v, QLDB_CURSOR_FIRST), 0);
    EXPECT_EQ(text(k), "a");
}

TEST_P(QldbCursors, PutStoresAndDelRemovesUnderTheCursor) {
    Cursor c = cursor();
    qldb_datum k = datum("b"), v = datum("2");
    ASSERT_EQ(c->put(c.get(), &k, &v, 0), 0);
    k = datum("a");
    v = datum("1");
    ASSERT_EQ(c->put(c.get(), &k, &v, 0), 0);
    // A store of an existing key replaces its value (no duplicates here).
    v = datum("one");
    ASSERT_EQ(c->put(c.get(), &k, &v, 0), 0);
    EXPECT_EQ(qldb_test::sorted(qldb_test::walk(map_.get())), (Records{{"a", "one"}, {"b", "2"}}));

    qldb_datum out_k{}, out_v{};
    ASSERT_EQ(c->get(c.get(), &out_k, &out_v, QLDB_CURSOR_FIRST), 0);
    // Which of the two keys comes first depends on the access method, so the test notes the key it
    // is about to delete instead of assuming "a".
    const std::string first = text(out_k);
    EXPECT_EQ(c->del(c.get(), 0), 0);
    // fetch gives a status text in place of a value when the key is not there.
    EXPECT_EQ(qldb_test::fetch(map_.get(), first), "status 302");
    EXPECT_EQ(qldb_test::walk(map_.get()).size(), 1u);

    char byte = 'x';
    // The size is 4294967296, one more than the 32-bit length of a Berkeley DB record can hold;
    // cut to 32 bits it would become 0. Only one byte stands behind the pointer, so the store must
    // be refused on the size alone, for a key and for a value.
    qldb_datum huge{&byte, uint64_t{1} << 32};
    EXPECT_EQ(c->put(c.get(), &huge, &v, 0), EINVAL);
    EXPECT_EQ(c->put(c.get(), &k, &huge, 0), EINVAL);
}

INSTANTIATE_TEST_SUITE_P(Methods, QldbCursors, testing::Values("hash", "btree"));

TEST(QldbCursorRange, StartsAtTheCallersKey) {
    ScratchDir dir;
    struct Case {
        const char *type;
        const char *from;
        int status;
        const char *found;
    };
    // A btree has order: the first key not below the one asked for. A hash
    // has none: only the key itself is found.
    constexpr Case kCases[] = {
        {"btree", "b", 0, "b"}, {"btree", "bb", 0, "c"},
        {"btree", "", 0, "a"},  {"btree", "z", QLDB_ST_END_OF_DATA, nullptr},
        {"hash", "b", 0, "b"},  {"hash", "bb", QLDB_ST_END_OF_DATA, nullptr},
    };
    // Both maps are filled and closed here, then opened read-only afresh for each case, so no case
    // inherits a cursor position from another.
    for (const char *type : {"btree", "hash"}) {
        Map m = open_map(dir.map(type), O_RDWR | O_CREAT, type);
        ASSERT_TRUE(m);
        ASSERT_EQ(qldb_test::put_all(m.get(), {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}), 0);
    }
    for (const Case &c : kCases) {
        SCOPED_TRACE(std::string(c.type) + " from \"" + c.from + "\"");
        Map m = open_map(dir.map(c.type), O_RDONLY, c.type);
        ASSERT_TRUE(m);
        qldb_cursor *raw = nullptr;
        ASSERT_EQ(m->cursor(m.get(), &raw, 0), 0);
        Cursor cur(raw);
        // k is both the key asked for and the place where the found key is returned: "bb" goes in
        // and, in the btree, "c" comes out.
        qldb_datum k = datum(c.from), v{};
        ASSERT_EQ(cur->get(cur.get(), &k, &v, QLDB_CURSOR_RANGE), c.status);
        if (c.found != nullptr) {
            EXPECT_EQ(text(k), c.found);
        }
        if (c.status == 0 && std::string(c.type) == "btree") {
            // The walk goes on from there.
            ASSERT_EQ(cur->get(cur.get(), &k, &v, QLDB_CURSOR_NEXT), 0);
            // The stored keys are consecutive letters, so the next one is the found letter plus
            // one: from "bb" the range finds "c" and the step after it gives "d".
            EXPECT_EQ(text(k), std::string(1, static_cast<char>(c.found[0] + 1)));
        }
    }
}

TEST(QldbCursorRange, DuplicatesAreWalkedInStoreOrder) {
    ScratchDir dir;
    // Only the third field is set. With it, three stores under one key keep three records, where
    // the map in the put test above replaced the value.
    qldb_open_params params{0, 0, 1};
    Map m = open_map(dir.map("dups"), O_RDWR | O_CREAT, "btree", nullptr, QL_SAFE_CREATE, &params);
    ASSERT_TRUE(m);
    qldb_cursor *raw = nullptr;
    ASSERT_EQ(m->cursor(m.get(), &raw, 0), 0);
    Cursor c(raw);
    for (const char *value : {"first", "second", "third"}) {
        qldb_datum k = datum("k"), v = datum(value);
        ASSERT_EQ(c->put(c.get(), &k, &v, 0), 0);
    }
    // The storing cursor is given up before the map is walked.
    c.reset();
    EXPECT_EQ(qldb_test::walk(m.get()), (Records{{"k", "first"}, {"k", "second"}, {"k", "third"}}));
}

TEST(QldbCursorClose, ClosesTheBerkeleyDbCursor) {
    ScratchDir dir;
    Map m = open_map(dir.map("m"), O_RDWR | O_CREAT, "btree");
    ASSERT_TRUE(m);
    // The test looks at Berkeley DB's own handle, whose active_queue lists the cursors open on it:
    // the head is set while the cursor lives and null again after close, which shows that the
    // underlying cursor was closed and not just the layer's record.
    DB *db = qldb_bdb_db(m.get());
    qldb_cursor *c = nullptr;
    ASSERT_EQ(m->cursor(m.get(), &c, 0), 0);
    EXPECT_NE(db->active_queue.tqh_first, nullptr);
    EXPECT_EQ(static_cast<DBC *>(c->backend)->dbp, db);
    EXPECT_EQ(c->close(c), 0);
    EXPECT_EQ(db->active_queue.tqh_first, nullptr);
}

}  // namespace
