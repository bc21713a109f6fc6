// Opening maps: creation and truncation modes, the safety checks that run
// before Berkeley DB sees a file, the open parameters, and what a failed open
// leaves behind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/bdb.h"
#include "map_fixture.h"

namespace {

using qldb_test::Map;
using qldb_test::open_map;
using qldb_test::Records;
using qldb_test::ScratchDir;

// Kept in key order, so that a sorted walk can be compared with it directly.
const Records kTwo = {{"alice", "alice@example.org"}, {"bob", "bob@example.org"}};

// Makes a hash map holding kTwo.
void make_map(const std::string &name, const char *type = "hash") {
    // A failed assertion in here ends only this helper; the calling test carries on with whatever
    // was made.
    Map m = open_map(name, O_RDWR | O_CREAT, type);
    ASSERT_TRUE(m);
    ASSERT_EQ(qldb_test::put_all(m.get(), kTwo), 0);
}

TEST(QldbOpen, ExclusiveCreateOfAMissingMap) {
    ScratchDir dir;
    // The umask belongs to the whole process. It is fixed so that the mode check below does not
    // depend on the environment, and put back right after the open, before an assertion can leave
    // the test early.
    const mode_t old_mask = umask(022);
    int st = -1;
    Map m = open_map(dir.map("new"), O_RDWR | O_CREAT | O_EXCL, "hash", &st);
    umask(old_mask);
    ASSERT_TRUE(m) << st;
    int end = 0;
    // An empty list could also come from a walk that failed at once, so the status that ended the
    // walk is checked too.
    EXPECT_TRUE(qldb_test::walk(m.get(), &end).empty());
    EXPECT_EQ(end, QLDB_ST_END_OF_DATA);
    ASSERT_EQ(qldb_test::put_all(m.get(), kTwo), 0);
    struct stat sb {};
    ASSERT_EQ(stat(dir.file("new").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0640u);
    m.reset();

    // Exclusive create of a map that now exists.
    EXPECT_FALSE(open_map(dir.map("new"), O_RDWR | O_CREAT | O_EXCL, "hash", &st));
    EXPECT_EQ(st, EEXIST);
    Map again = open_map(dir.map("new"), O_RDONLY, "hash", &st);
    ASSERT_TRUE(again) << st;
    // Both records are still there, so the refused exclusive open did not empty the map.
    EXPECT_EQ(qldb_test::walk(again.get()).size(), 2u);
}

TEST(QldbOpen, CreateKeepsAndTruncEmptiesAnExistingMap) {
    for (const char *type : {"hash", "btree"}) {
        SCOPED_TRACE(type);
        ScratchDir dir;
        make_map(dir.map("m"), type);
        // The inode number is noted before the truncating open. A map that was deleted and made
        // again under the same name could show a different one afterwards.
        struct stat before {};
        ASSERT_EQ(stat(dir.file("m").c_str(), &before), 0);
        {
            Map m = open_map(dir.map("m"), O_RDWR | O_CREAT, type);
            ASSERT_TRUE(m);
            EXPECT_EQ(qldb_test::sorted(qldb_test::walk(m.get())), kTwo);
        }
        {
            // The only change from the open above is O_TRUNC, so the empty walk is due to that
            // flag. A new record is then stored to show that the emptied map still takes writes.
            Map m = open_map(dir.map("m"), O_RDWR | O_CREAT | O_TRUNC, type);
            ASSERT_TRUE(m);
            EXPECT_TRUE(qldb_test::walk(m.get()).empty());
            ASSERT_EQ(qldb_test::put_all(m.get(), {{"carol", "c"}}), 0);
        }
        // Emptied in place: still the same file, and a map that opens.
        struct stat after {};
        ASSERT_EQ(stat(dir.file("m").c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        Map m = open_map(dir.map("m"), O_RDONLY, type);
        ASSERT_TRUE(m);
        EXPECT_EQ(qldb_test::walk(m.get()), (Records{{"carol", "c"}}));
    }
}

TEST(QldbOpen, ReadOnlyMapRefusesStores) {
    ScratchDir dir;
    make_map(dir.map("m"));
    Map m = open_map(dir.map("m"), O_RDONLY);
    ASSERT_TRUE(m);
    qldb_datum k = qldb_test::datum("mallory");
    qldb_datum v = qldb_test::datum("m");
    EXPECT_EQ(m->put(m.get(), &k, &v, 0), EACCES);
    // This key exists, so EACCES comes from the read-only mode and not from a missing record. The
    // fetch afterwards shows that the record survived.
    k = qldb_test::datum("alice");
    EXPECT_EQ(m->del(m.get(), &k, 0), EACCES);
    EXPECT_EQ(qldb_test::fetch(m.get(), "alice"), "alice@example.org");

    // Read-only with O_CREAT is not a read-only map.
    Map rw = open_map(dir.map("m"), O_RDONLY | O_CREAT);
    ASSERT_TRUE(rw);
    k = qldb_test::datum("mallory");
    // The same store that was refused through the first handle succeeds here, so O_RDONLY counts
    // as read-only only without O_CREAT.
    EXPECT_EQ(rw->put(rw.get(), &k, &v, 0), 0);
}

// Each row is opened three times: as hash and as implicit under refused_flags, where both must
// give the refusal, and then as hash under allowing_flags, where a record must be readable.
struct SafetyCase {
    const char *label;
    void (*prepare)(const ScratchDir &dir);
    uint64_t refused_flags;  // flags under which the open is refused
    int refusal;
    uint64_t allowing_flags;  // flags under which it opens
};

// The link points to a sound map, so the link itself is the only thing to refuse, and the map can
// be read once links are allowed.
void link_to_map(const ScratchDir &dir) {
    make_map(dir.map("real"));
    ASSERT_EQ(symlink(dir.file("real").c_str(), dir.file("m").c_str()), 0);
}
void group_writable(const ScratchDir &dir) {
    make_map(dir.map("m"));
    ASSERT_EQ(chmod(dir.file("m").c_str(), 0660), 0);
}
// Mode 0646 sets the write bit for others but not for the group. This keeps the case apart from
// the group-writable one.
void world_writable(const ScratchDir &dir) {
    make_map(dir.map("m"));
    ASSERT_EQ(chmod(dir.file("m").c_str(), 0646), 0);
}

// The world-writable row is refused even with QL_SAFE_GROUP_WRITE set, which shows that leave for
// group writing does not extend to everyone else.
const SafetyCase kSafetyCases[] = {
    {"symbolic link", link_to_map, 0, QL_SAFE_E_LINK, QL_SAFE_ALLOW_LINK},
    {"group-writable", group_writable, 0, QL_SAFE_E_WRITABLE, QL_SAFE_GROUP_WRITE},
    {"world-writable", world_writable, QL_SAFE_GROUP_WRITE, QL_SAFE_E_WRITABLE, QL_SAFE_WORLD_WRITE},
};

TEST(QldbOpen, UnsafeFilesAreRefusedUnlessAllowed) {
    for (const SafetyCase &c : kSafetyCases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        c.prepare(dir);
        for (const char *type : {"hash", "implicit"}) {
            SCOPED_TRACE(type);
            int st = -1;
            EXPECT_FALSE(open_map(dir.map("m"), O_RDONLY, type, &st, c.refused_flags));
            // The implicit type passes a refusal on instead of trying btree.
            EXPECT_EQ(st, c.refusal);
        }
        int st = -1;
        Map m = open_map(dir.map("m"), O_RDONLY, "hash", &st, c.allowing_flags);
        ASSERT_TRUE(m) << st;
        EXPECT_EQ(qldb_test::fetch(m.get(), "bob"), "bob@example.org");
    }
}

// The caller is root here, and the open is still refused: ownership by another user is accepted
// only with QL_SAFE_ANY_OWNER.
TEST(QldbOpen, MapOfAnotherOwnerIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    ScratchDir dir;
    make_map(dir.map("m"));
    ASSERT_EQ(chown(dir.file("m").c_str(), 4242, 4242), 0);
    int st = -1;
    EXPECT_FALSE(open_map(dir.map("m"), O_RDONLY, "hash", &st));
    EXPECT_EQ(st, QL_SAFE_E_OWNER);
    EXPECT_TRUE(open_map(dir.map("m"), O_RDONLY, "hash", &st, QL_SAFE_ANY_OWNER)) << st;
}

TEST(QldbOpen, NoLinkIsFollowedWhenCreating) {
    ScratchDir dir;
    // A dangling link where the map would be created.
    ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), dir.file("m").c_str()), 0);
    int st = -1;
    EXPECT_FALSE(open_map(dir.map("m"), O_RDWR | O_CREAT, "hash", &st));
    EXPECT_EQ(st, QL_SAFE_E_LINK);
    // The link's target must not have come into being. access follows links, but the target is
    // named directly here, so the answer does not depend on the link.
    EXPECT_EQ(access(dir.file("elsewhere").c_str(), F_OK), -1);
}

TEST(QldbOpen, FailedOpensLeaveNothingOpen) {
    ScratchDir dir;
    make_map(dir.map("plain"));
    // Counted after the map is made, so that the baseline holds only what was open before the
    // failing calls.
    const int before = qldb_test::open_descriptors();
    // The third field allows duplicate keys. The map named plain was made without them, which is
    // what the second case runs into.
    qldb_open_params dups{0, 0, 1};
    // The open function is part of the case, so one loop can drive both the open by type name and
    // the Berkeley DB open beneath it.
    struct Case {
        const char *label;
        decltype(&qldb_db_open) open;
        const char *name;
        const char *type;
        int mode;
        qldb_open_params *params;
        int status;
    };
    // The map named plain is a hash, so naming btree gives EINVAL. With a null type the same kind
    // of mismatch ends as QLDB_ST_NO_SUCH_TYPE, because no type was named that could be wrong. The
    // last case calls qldb_db_open directly, since the registry answers for unknown names itself.
    const Case kCases[] = {
        {"wrong method", qldb_open_database, "plain", "btree", O_RDONLY, nullptr, EINVAL},
        {"implicit, duplicates on a map without", qldb_open_database, "plain", nullptr, O_RDWR, &dups,
         QLDB_ST_NO_SUCH_TYPE},
        {"method of a missing file", qldb_db_open, "fresh", "other", O_RDWR | O_CREAT, nullptr, EINVAL},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.label);
        qldb_user_ident who = qldb_test::current_user();
        // A non-null start value, never dereferenced, makes the null check below meaningful: these
        // failing opens must write null to the out pointer.
        qldb_handle *h = reinterpret_cast<qldb_handle *>(0x1);
        EXPECT_EQ(
            c.open(&h, dir.map(c.name).c_str(), c.mode, S_IRUSR, QL_SAFE_CREATE, c.type, &who, c.params),
            c.status);
        EXPECT_EQ(h, nullptr);
        // A failure after the file was opened must close its descriptor again. Comparing inside
        // the loop ties a leak to the case that caused it.
        EXPECT_EQ(qldb_test::open_descriptors(), before);
    }
}

TEST(QldbOpen, NameTooLongTouchesNothing) {
    ScratchDir dir;
    // The last component alone has QLDB_NAME_BUF characters, so the name cannot fit whatever the
    // directory in front of it is.
    const std::string name = dir.map(std::string(QLDB_NAME_BUF, 'n'));
    int st = -1;
    EXPECT_FALSE(open_map(name, O_RDWR | O_CREAT, "hash", &st));
    EXPECT_EQ(st, QLDB_ST_NAME_TOO_LONG);
    // The open asked for creation, so an empty directory shows that the length was refused before
    // a file was made.
    EXPECT_TRUE(dir.entries().empty());
}

// The tuning values, read back from the Berkeley DB handle under the map.
TEST(QldbOpen, ParametersReachBerkeleyDb) {
    ScratchDir dir;
    // In order: 5000 expected elements, a cache of 2 MiB (2,097,152 bytes), and no duplicates.
    qldb_open_params params{5000, 2 * 1024 * 1024, 0};
    Map hash = open_map(dir.map("h"), O_RDWR | O_CREAT, "hash", nullptr, QL_SAFE_CREATE, &params);
    ASSERT_TRUE(hash);
    // The DB is borrowed from the map handle. The test only queries it and leaves closing to the
    // map.
    DB *db = qldb_bdb_db(hash.get());
    u_int32_t nelem = 0;
    ASSERT_EQ(db->get_h_nelem(db, &nelem), 0);
    EXPECT_EQ(nelem, 5000u);
    // Berkeley DB reports the cache size as whole gigabytes plus remaining bytes. Starting gbytes
    // at 1 means the expected 0 must have been written by the call.
    u_int32_t gbytes = 1, bytes = 0;
    int ncache = 0;
    ASSERT_EQ(db->get_cachesize(db, &gbytes, &bytes, &ncache), 0);
    EXPECT_EQ(gbytes, 0u);
    EXPECT_GE(bytes, params.cache_size);  // Berkeley DB adds its own overhead

    // A btree open ignores num_elements.
    int st = -1;
    Map btree = open_map(dir.map("b"), O_RDWR | O_CREAT, "btree", &st, QL_SAFE_CREATE, &params);
    ASSERT_TRUE(btree) << st;
    // Starts as a value that cannot pass, so DB_BTREE must come from the handle.
    DBTYPE method = DB_UNKNOWN;
    db = qldb_bdb_db(btree.get());
    ASSERT_EQ(db->get_type(db, &method), 0);
    EXPECT_EQ(method, DB_BTREE);
}

// The sequence is check, open, check again: the stat data from the first check is compared with
// the descriptor that was then opened, to learn whether both still mean the same file.
TEST(QldbOpen, RecheckNoticesAReplacedFile) {
    ScratchDir dir;
    make_map(dir.map("m"));
    make_map(dir.map("other"));
    qldb_user_ident who = qldb_test::current_user();
    struct stat checked {};
    ASSERT_EQ(qldb_setup_file(dir.map("m").c_str(), "db", S_IRUSR, 0, &who, &checked), 0);
    Map m = open_map(dir.map("m"), O_RDONLY);
    ASSERT_TRUE(m);
    int fd = -1;
    ASSERT_EQ(m->fd(m.get(), &fd), 0);
    EXPECT_EQ(qldb_filechanged(dir.map("m").c_str(), "db", fd, &checked), 0);

    // The rename puts another file under the map's name, while fd goes on referring to the old
    // one, which stays alive as long as it is open.
    ASSERT_EQ(rename(dir.file("other").c_str(), dir.file("m").c_str()), 0);
    struct stat now {};
    ASSERT_EQ(qldb_setup_file(dir.map("m").c_str(), "db", S_IRUSR, 0, &who, &now), 0);
    // Here the stat data describes the new file and fd the old one, so the result must be non-zero
    // although each file is a valid map.
    EXPECT_NE(qldb_filechanged(dir.map("m").c_str(), "db", fd, &now), 0);

    // Both calls build the file name themselves, so both must pass on the length refusal.
    const std::string long_name(QLDB_NAME_BUF, 'n');
    EXPECT_EQ(qldb_setup_file(long_name.c_str(), "db", S_IRUSR, 0, &who, &now), QLDB_ST_NAME_TOO_LONG);
    EXPECT_EQ(qldb_filechanged(long_name.c_str(), "db", fd, &now), QLDB_ST_NAME_TOO_LONG);
}

TEST(QldbOpen, SetupFileMarksAMapThatMayBeCreated) {
    ScratchDir dir;
    qldb_user_ident who = qldb_test::current_user();
    struct stat st {};
    EXPECT_EQ(qldb_setup_file(dir.map("new").c_str(), "db", S_IRUSR | S_IWUSR, QL_SAFE_CREATE, &who, &st), 0);
    // There is no file to describe yet, so st_mode carries a marker instead. A caller must test
    // for it before using the structure as real file data.
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(QL_SAFE_CREATE_MARKER));
    EXPECT_EQ(qldb_setup_file(dir.map("new").c_str(), "db", S_IRUSR, 0, &who, &st), ENOENT);
}

}  // namespace
