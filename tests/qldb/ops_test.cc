// Records through the handle: store, fetch, delete, duplicates, and the
// handle's descriptor, sync, chown and close.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "child_process.h"
#include "map_fixture.h"

namespace {

using qldb_test::datum;
using qldb_test::fetch;
using qldb_test::Map;
using qldb_test::open_map;
using qldb_test::Records;
using qldb_test::ScratchDir;

// Every TEST_P below runs once for each access method, on a new map in its own directory. The
// helpers return the raw status, so tests can compare refusals as easily as successes.
class QldbMapOps : public testing::TestWithParam<const char *> {
  protected:
    void SetUp() override {
        int st = -1;
        // If this open fails, the fatal assertion that follows keeps the test body from running
        // with a null handle.
        map_ = open_map(dir_.map("m"), O_RDWR | O_CREAT, GetParam(), &st);
        ASSERT_TRUE(map_) << st;
    }
    qldb_handle *h() { return map_.get(); }
    int put(std::string_view key, std::string_view value, uint32_t flags = 0) {
        qldb_datum k = datum(key), v = datum(value);
        return h()->put(h(), &k, &v, flags);
    }
    int del(std::string_view key) {
        qldb_datum k = datum(key);
        return h()->del(h(), &k, 0);
    }

    // Members are destroyed in reverse order, so map_ goes before the directory that holds its
    // file. Keep this order.
    ScratchDir dir_;
    Map map_;
};

TEST_P(QldbMapOps, StoreFetchDelete) {
    EXPECT_EQ(put("postmaster", "root"), 0);
    EXPECT_EQ(put("abuse", "root"), 0);
    EXPECT_EQ(fetch(h(), "postmaster"), "root");
    EXPECT_EQ(put("postmaster", "admin"), 0);
    EXPECT_EQ(fetch(h(), "postmaster"), "admin");
    EXPECT_EQ(del("postmaster"), 0);
    // A second delete tells a removed record from one that was never touched: the key is now
    // unknown.
    EXPECT_EQ(del("postmaster"), QLDB_ST_NOT_FOUND);
    EXPECT_EQ(fetch(h(), "abuse"), "root");
    // Keys and values are bytes, not strings.
    const std::string binary_key("a\0b", 3), binary_value("\0\xff\0", 3);
    EXPECT_EQ(put(binary_key, binary_value), 0);
    EXPECT_EQ(fetch(h(), binary_key), binary_value);
    // The stored key is three bytes, a, NUL and b. If it were cut at the NUL, this lookup would
    // find it. The fetch helper returns a failure as text holding the status number.
    EXPECT_EQ(fetch(h(), "a"), "status 302");
    // An empty key and an empty value are legal records, distinct from a missing one.
    EXPECT_EQ(put("", ""), 0);
    EXPECT_EQ(fetch(h(), ""), "");
}

TEST_P(QldbMapOps, NoOverwriteKeepsTheFirstValue) {
    EXPECT_EQ(put("k", "first"), 0);
    EXPECT_EQ(put("k", "second", QLDB_NO_OVERWRITE), QLDB_ST_KEY_EXISTS);
    EXPECT_EQ(fetch(h(), "k"), "first");
    // Other flag bits are not Berkeley DB's to see.
    EXPECT_EQ(put("k", "third", 0xFFFFFFFEu), 0);
    // The flags 0xFFFFFFFE have every bit but the lowest set. The store replaced the value, so
    // none of those bits acts as QLDB_NO_OVERWRITE or reaches the database as an invalid flag.
    EXPECT_EQ(fetch(h(), "k"), "third");
}

TEST_P(QldbMapOps, MissingKeyLeavesAnEmptyValue) {
    ASSERT_EQ(put("present", "value"), 0);
    qldb_datum k = datum("present");
    qldb_datum v{};
    ASSERT_EQ(h()->get(h(), &k, &v, 0), 0);
    // The same datum is used for the next lookup. It must hold a real value first, or the checks
    // for null and zero afterwards would prove nothing.
    ASSERT_NE(v.data, nullptr);
    k = datum("absent");
    EXPECT_EQ(h()->get(h(), &k, &v, 0), QLDB_ST_NOT_FOUND);
    EXPECT_EQ(v.data, nullptr);
    EXPECT_EQ(v.size, 0u);
}

TEST_P(QldbMapOps, SizesBeyondBerkeleyDbAreRefusedNotCut) {
    // A datum claiming 2^32 + 1 bytes: cut to 32 bits it would be 1 byte, "k".
    char byte = 'k';
    // Only one byte really stands behind this datum, so the size has to be refused before any data
    // is read.
    qldb_datum huge{&byte, (uint64_t{1} << 32) + 1};
    qldb_datum one = datum("k");
    qldb_datum v = datum("v");
    EXPECT_EQ(h()->put(h(), &huge, &v, 0), EINVAL);
    EXPECT_EQ(h()->put(h(), &one, &huge, 0), EINVAL);
    EXPECT_EQ(fetch(h(), "k"), "status 302") << "nothing may have been stored";
    // A genuine one-byte record is planted now, so that a delete with a size cut to 1 would remove
    // it and the last fetch would notice.
    ASSERT_EQ(h()->put(h(), &one, &v, 0), 0);
    EXPECT_EQ(h()->del(h(), &huge, 0), EINVAL);
    // Filled beforehand to show that get clears its output on a refused argument too, not just on
    // a missing key.
    qldb_datum out = datum("stale");
    EXPECT_EQ(h()->get(h(), &huge, &out, 0), EINVAL);
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(fetch(h(), "k"), "v");
}

TEST_P(QldbMapOps, DescriptorIsTheMapFile) {
    int fd = -1;
    ASSERT_EQ(h()->fd(h(), &fd), 0);
    struct stat by_fd {
    }, by_name{};
    ASSERT_EQ(fstat(fd, &by_fd), 0);
    ASSERT_EQ(stat(dir_.file("m").c_str(), &by_name), 0);
    EXPECT_EQ(by_fd.st_ino, by_name.st_ino);
    // The lock descriptor may be a different number from fd, but it must refer to the same file,
    // or a lock on it would not protect the map.
    ASSERT_GE(h()->lock_fd(h()), 0);
    ASSERT_EQ(fstat(h()->lock_fd(h()), &by_fd), 0);
    EXPECT_EQ(by_fd.st_ino, by_name.st_ino);
}

TEST_P(QldbMapOps, SyncMakesStoresVisibleToANewReader) {
    ASSERT_EQ(put("k", "synced"), 0);
    // The writer stays open, so what the second handle reads cannot be owed to a close.
    ASSERT_EQ(h()->sync(h(), 0), 0);
    Map reader = open_map(dir_.map("m"), O_RDONLY, GetParam());
    ASSERT_TRUE(reader);
    EXPECT_EQ(fetch(reader.get(), "k"), "synced");
}

TEST_P(QldbMapOps, ChownGivesTheMapAway) {
    if (geteuid() != 0) GTEST_SKIP() << "chown to another user needs root";
    ASSERT_EQ(h()->chown(h(), 4242, 4343), 0);
    struct stat sb {};
    ASSERT_EQ(stat(dir_.file("m").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_uid, 4242u);
    EXPECT_EQ(sb.st_gid, 4343u);
}

TEST_P(QldbMapOps, CloseEndsTheHandleAndPersists) {
    ASSERT_EQ(put("k", "kept"), 0);
    // Fetched before the close, because the handle can no longer be asked afterwards.
    const int lock_fd = h()->lock_fd(h());
    // Ownership leaves the smart pointer, so that close and free are called by hand and happen
    // only once. Close leaves the record itself allocated, which is why its backend field can
    // still be read before qldb_free_database.
    qldb_handle *raw = map_.release();
    EXPECT_EQ(raw->close(raw), 0);
    EXPECT_EQ(raw->backend, nullptr);
    EXPECT_EQ(fcntl(lock_fd, F_GETFD), -1) << "the lock descriptor must be closed";
    qldb_free_database(raw);

    Map again = open_map(dir_.map("m"), O_RDONLY, GetParam());
    ASSERT_TRUE(again);
    EXPECT_EQ(fetch(again.get(), "k"), "kept");
}

TEST_P(QldbMapOps, ChownAsOrdinaryUserIsRefused) {
    if (geteuid() != 0) {
        EXPECT_EQ(h()->chown(h(), 0, 0), EPERM);
        return;
    }
    // Root gives up its identity in a child, which keeps the open handle.
    qldb_handle *handle = h();
    // Giving up root cannot be undone in the process, so it happens in a child and the tests that
    // follow keep their rights.
    const auto seen = qldb_test::run_in_child([handle](const qldb_test::ChildProcess::Report &report) {
        // The group must go first: after setuid the process no longer has the right to change it.
        // A failure reports -1, which cannot be mistaken for EPERM.
        if (setgid(65534) != 0 || setuid(65534) != 0) return report(-1);
        report(handle->chown(handle, 0, 0));
    });
    EXPECT_EQ(seen, std::vector<int>{EPERM});
}

INSTANTIATE_TEST_SUITE_P(Methods, QldbMapOps, testing::Values("hash", "btree"));

TEST(QldbDuplicates, OnlyWhenAllowed) {
    for (const char *type : {"hash", "btree"}) {
        SCOPED_TRACE(type);
        ScratchDir dir;
        qldb_open_params params{0, 0, 1};
        Map m = open_map(dir.map("dups"), O_RDWR | O_CREAT, type, nullptr, QL_SAFE_CREATE, &params);
        ASSERT_TRUE(m);
        ASSERT_EQ(qldb_test::put_all(m.get(), {{"k", "1"}, {"k", "2"}, {"j", "0"}}), 0);
        qldb_datum k = datum("k"), v = datum("3");
        // Even where duplicates are allowed, QLDB_NO_OVERWRITE refuses a key that exists. The walk
        // below confirms that no third value was added.
        EXPECT_EQ(m->put(m.get(), &k, &v, QLDB_NO_OVERWRITE), QLDB_ST_KEY_EXISTS);
        EXPECT_EQ(qldb_test::sorted(qldb_test::walk(m.get())), (Records{{"j", "0"}, {"k", "1"}, {"k", "2"}}));
        // A fetch by key yields one value, here the first of the duplicates; a walk is needed to
        // see them all.
        EXPECT_EQ(fetch(m.get(), "k"), "1");
        m.reset();

        // Without the parameter a second store replaces.
        Map plain = open_map(dir.map("plain"), O_RDWR | O_CREAT, type);
        ASSERT_TRUE(plain);
        ASSERT_EQ(qldb_test::put_all(plain.get(), {{"k", "1"}, {"k", "2"}}), 0);
        EXPECT_EQ(qldb_test::walk(plain.get()), (Records{{"k", "2"}}));
    }
}

}  // namespace
