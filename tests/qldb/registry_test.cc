// The type registry: names, listing and dispatch of an open by type name.
#include <gtest/gtest.h>

#include <db.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "map_fixture.h"

namespace {

using qldb_test::Map;
using qldb_test::open_map;
using qldb_test::ScratchDir;

// The two answers are independent: dbm is no Berkeley DB type and yet has a definition, while
// implicit has neither. A null definition means that the name has none.
struct TypeCase {
    const char *name;
    int is_db_type;
    const char *definition;
};

// Names match exactly. A change of case, a trailing space or an empty string makes the name
// unknown.
constexpr TypeCase kTypeCases[] = {
    {"hash", 1, "NEWDB"}, {"btree", 1, "NEWDB"}, {"implicit", 0, nullptr}, {"dbm", 0, "NDBM"},
    {"cdb", 0, "CDB"},    {"HASH", 0, nullptr},  {"hash ", 0, nullptr},    {"", 0, nullptr},
};

TEST(QldbRegistry, TypeNamesAndBuildOptions) {
    for (const TypeCase &c : kTypeCases) {
        SCOPED_TRACE(std::string("type \"") + c.name + "\"");
        EXPECT_EQ(qldb_is_db_type(c.name), c.is_db_type);
        const char *definition = qldb_db_definition(c.name);
        if (c.definition == nullptr) {
            EXPECT_EQ(definition, nullptr);
        } else {
            EXPECT_STREQ(definition, c.definition);
        }
    }
}

TEST(QldbRegistry, ListsTheOpenableTypes) {
    // Each capture must be ended by GetCapturedStdout before the next begins. The two calls differ
    // in their argument: 1 adds a colon and, for hash and btree, the word db after it.
    testing::internal::CaptureStdout();
    qldb_print_available_types(0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "hash\nbtree\nimplicit\n");
    testing::internal::CaptureStdout();
    qldb_print_available_types(1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "hash:db\nbtree:db\nimplicit:\n");
}

TEST(QldbRegistry, HandleRecordStartsEmpty) {
    // This allocates the record alone, with no map behind it. Its method pointers are null, so it
    // is freed without a close, and freeing null is allowed as well.
    qldb_handle *h = qldb_malloc_database();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->close, nullptr);
    EXPECT_EQ(h->lock_fd, nullptr);
    EXPECT_EQ(h->backend, nullptr);
    qldb_free_database(h);
    qldb_free_database(nullptr);
}

TEST(QldbDispatch, RefusedTypesTouchNothing) {
    struct Case {
        const char *type;
        int status;
    };
    // The first two names are unknown, while the last two are known types that are not built in,
    // and the statuses keep these apart.
    constexpr Case kCases[] = {{"HASH", QLDB_ST_NO_SUCH_TYPE},
                               {"nis", QLDB_ST_NO_SUCH_TYPE},
                               {"dbm", QLDB_ST_TYPE_NOT_BUILT},
                               {"cdb", QLDB_ST_TYPE_NOT_BUILT}};
    ScratchDir dir;
    qldb_user_ident who = qldb_test::current_user();
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.type);
        // An address that is never dereferenced, used to see whether the pointer is written. Here
        // it must stay, unlike a failed open of a supported type, which sets it to null.
        qldb_handle *sentinel = reinterpret_cast<qldb_handle *>(0x1);
        qldb_handle *h = sentinel;
        EXPECT_EQ(qldb_open_database(&h, dir.map("aliases").c_str(), O_RDWR | O_CREAT, S_IRUSR | S_IWUSR,
                                     QL_SAFE_CREATE, c.type, &who, nullptr),
                  c.status);
        EXPECT_EQ(h, sentinel) << "the out pointer must stay as it was";
        // The flags would allow creation, so an empty directory shows that the type is refused
        // before the file system is touched.
        EXPECT_TRUE(dir.entries().empty()) << "no file may be created";
    }
}

// A named type reports the missing file as ENOENT. The implicit type and a null type report
// QLDB_ST_NO_SUCH_TYPE instead, since neither method could open anything.
TEST(QldbDispatch, MissingFileWithoutCreate) {
    ScratchDir dir;
    int st = -1;
    EXPECT_FALSE(open_map(dir.map("missing"), O_RDONLY, "hash", &st));
    EXPECT_EQ(st, ENOENT);
    EXPECT_FALSE(open_map(dir.map("missing"), O_RDONLY, "btree", &st));
    EXPECT_EQ(st, ENOENT);
    EXPECT_FALSE(open_map(dir.map("missing"), O_RDONLY, "implicit", &st));
    EXPECT_EQ(st, QLDB_ST_NO_SUCH_TYPE);
    EXPECT_FALSE(open_map(dir.map("missing"), O_RDONLY, nullptr, &st));
    EXPECT_EQ(st, QLDB_ST_NO_SUCH_TYPE);
    // O_CREAT without the permission to create is still a missing file.
    EXPECT_FALSE(open_map(dir.map("missing"), O_RDWR | O_CREAT, "hash", &st, 0));
    EXPECT_EQ(st, ENOENT);
    EXPECT_TRUE(dir.entries().empty());
}

// Which access method a file holds, asked of the map through the layer:
// btree walks come out in key order, hash walks (for these keys) do not.
std::string walk_keys(const std::string &name, const char *type) {
    int st = -1;
    Map m = open_map(name, O_RDONLY, type, &st);
    // A failed open comes back as text too, so callers can compare an expected refusal the same
    // way as a list of keys.
    if (!m) return "open status " + std::to_string(st);
    std::string keys;
    for (const auto &record : qldb_test::walk(m.get())) keys += record.first;
    return keys;
}

TEST(QldbDispatch, ImplicitFindsHashAndBtreeMaps) {
    ScratchDir dir;
    // Stored in descending order, so that abcde from a walk must be the btree's sorting and not
    // the order of insertion.
    const qldb_test::Records records = {{"e", "5"}, {"d", "4"}, {"c", "3"}, {"b", "2"}, {"a", "1"}};
    for (const char *type : {"hash", "btree"}) {
        Map m = open_map(dir.map(type), O_RDWR | O_CREAT, type);
        ASSERT_TRUE(m) << type;
        ASSERT_EQ(qldb_test::put_all(m.get(), records), 0);
    }
    EXPECT_EQ(walk_keys(dir.map("btree"), "btree"), "abcde");
    EXPECT_EQ(walk_keys(dir.map("btree"), "implicit"), "abcde");
    EXPECT_EQ(walk_keys(dir.map("btree"), nullptr), "abcde");
    // The order of a hash walk is not predicted. It is recorded once, checked only for its five
    // keys, and then used as the expected result for the implicit open.
    const std::string hash_order = walk_keys(dir.map("hash"), "hash");
    EXPECT_EQ(hash_order.size(), 5u);
    EXPECT_EQ(walk_keys(dir.map("hash"), "implicit"), hash_order);

    // A named type must match the file: the other method is EINVAL.
    EXPECT_EQ(walk_keys(dir.map("btree"), "hash"), "open status " + std::to_string(EINVAL));
    EXPECT_EQ(walk_keys(dir.map("hash"), "btree"), "open status " + std::to_string(EINVAL));
}

TEST(QldbDispatch, ImplicitCreatesHash) {
    ScratchDir dir;
    {
        Map m = open_map(dir.map("new"), O_RDWR | O_CREAT, "implicit");
        ASSERT_TRUE(m);
    }
    int st = -1;
    // Opening by the name hash is the proof, because a named type that does not match the file is
    // refused.
    EXPECT_TRUE(open_map(dir.map("new"), O_RDONLY, "hash", &st)) << st;
}

TEST(QldbDispatch, ImplicitReportsNoTypeForAFileThatIsNoMap) {
    ScratchDir dir;
    {
        Map m = open_map(dir.map("text"), O_RDWR | O_CREAT, "hash");
        ASSERT_TRUE(m);
    }
    // Overwrite the map with text of the same size.
    FILE *f = std::fopen(dir.file("text").c_str(), "r+");
    ASSERT_NE(f, nullptr);
    // Ten bytes written 8192 times make 81,920 bytes from the start of the file, which covers the
    // first page, where Berkeley DB keeps the data that identifies a map. Writing in place keeps
    // the owner and mode, so the safety checks have no new reason to refuse.
    for (int i = 0; i < 8192; ++i) std::fputs("not a map\n", f);
    std::fclose(f);
    int st = -1;
    EXPECT_FALSE(open_map(dir.map("text"), O_RDONLY, "implicit", &st));
    EXPECT_EQ(st, QLDB_ST_NO_SUCH_TYPE);
}

}  // namespace

namespace {

// Every status the layer returns has a text of its own; the safety checks'
// refusals read as what the checks found when they come from an open.
TEST(QldbStrerror, EveryStatusHasAText) {
    // The same number can have two readings. The texts are fragments looked for within the
    // message, so the wording around them is free to change.
    struct Case {
        int status;
        const char *text;       // qldb_strerror
        const char *open_text;  // qldb_open_strerror
    };
    // The QL_SAFE_E codes share their numbers with system errors, as their general texts show:
    // QL_SAFE_E_LINK reads as too many levels of links in one function and as a symbolic link in
    // the other. EACCES has no special meaning for an open, so it reads alike in both. 305 lies in
    // the layer's range but has no text of its own, and 100000 lies outside every known range.
    const Case kCases[] = {
        {0, "success", "success"},
        {QLDB_ST_NO_MEMORY, "out of memory", "out of memory"},
        {QLDB_ST_NOT_FOUND, "not found", "not found"},
        {QLDB_ST_NO_SUCH_TYPE, "unknown map type", "unknown map type"},
        {QLDB_ST_KEY_EXISTS, "key already exists", "key already exists"},
        {QLDB_ST_LOCK_REFUSED, "lock not granted", "lock not granted"},
        {QLDB_ST_VERSION_MISMATCH, "not the release", "not the release"},
        {QL_SAFE_E_WRITABLE, "Text file busy", "writable by group or others"},
        {QL_SAFE_E_DIR, "Invalid cross-device link", "holding directory is unsafe"},
        {QL_SAFE_E_OWNER, "Operation not permitted", "owned by another user"},
        {QL_SAFE_E_LINK, "Too many levels", "is a symbolic link"},
        {QL_SAFE_E_CHANGED, "Stale file handle", "changed while being opened"},
        {QL_SAFE_E_NOTREG, "No such device", "not a regular file"},
        {ENOENT, "No such file or directory", "no such map file"},
        {EACCES, "Permission denied", "Permission denied"},
        {DB_PAGE_NOTFOUND, "DB_PAGE_NOTFOUND", "DB_PAGE_NOTFOUND"},
        {305, "unknown map layer status", "unknown map layer status"},
        {100000, "unknown error", "unknown error"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.status);
        EXPECT_NE(std::strstr(qldb_strerror(c.status), c.text), nullptr) << qldb_strerror(c.status);
        EXPECT_NE(std::strstr(qldb_open_strerror(c.status), c.open_text), nullptr)
            << qldb_open_strerror(c.status);
    }
    // Each code of the layer's own range that the layer returns has its own text.
    const int kLayerCodes[] = {297, 301, 302, 303, 304, 306, 307, 308,
                               309, 310, 311, 314, 315, 318, 319, 320};
    std::set<std::string> texts;
    // A set keeps equal strings once, so two codes sharing a text would leave fewer than the 16
    // entries expected.
    for (int code : kLayerCodes) texts.insert(qldb_strerror(code));
    EXPECT_EQ(texts.size(), std::size(kLayerCodes));
    // A single code falling back to the general text would still be unique in the set, so the
    // count alone would miss it.
    EXPECT_EQ(texts.count("unknown map layer status"), 0u);
}

}  // namespace
