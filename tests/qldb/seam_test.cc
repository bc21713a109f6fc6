// The layer's objects linked with a db_version and an allocator of the test's
// own: a Berkeley DB of another release, and records that cannot be allocated.
#include <gtest/gtest.h>

#include <sys/file.h>

#include <cerrno>
#include <string>
#include <unistd.h>

#include "internal/bdb.h"
#include "map_fixture.h"
#include "seam_fakes.h"

namespace {

using qldb_test::Map;
using qldb_test::open_map;
using qldb_test::ScratchDir;

class QldbSeam : public testing::Test {
  protected:
    void TearDown() override {
        qldb_seam::report_release(DB_VERSION_MAJOR, DB_VERSION_MINOR);
        qldb_seam::fail_allocation(0);
        qldb_seam::fail_db_step(qldb_seam::DbStep::none);
    }
    ScratchDir dir_;
};

TEST_F(QldbSeam, OtherReleaseMakesEveryOpenFailUntouched) {
    {
        Map m = open_map(dir_.map("existing"), O_RDWR | O_CREAT, "hash");
        ASSERT_TRUE(m);
    }
    const auto entries = dir_.entries();
    struct Release {
        int major, minor;
    };
    constexpr Release kReleases[] = {
        {18, 2}, {18, 1}, {5, 2}, {DB_VERSION_MAJOR, DB_VERSION_MINOR + 1}, {6, 3}};
    constexpr const char *kTypes[] = {"hash", "btree", "implicit", nullptr};
    qldb_user_ident who = qldb_test::current_user();
    for (const Release &r : kReleases) {
        qldb_seam::report_release(r.major, r.minor);
        for (const char *name : {"existing", "missing"}) {
            for (const char *type : kTypes) {
                SCOPED_TRACE(std::to_string(r.major) + "." + std::to_string(r.minor) + " " + name + " " +
                             (type ? type : "null"));
                for (auto open : {qldb_open_database, qldb_db_open}) {
                    qldb_handle *sentinel = reinterpret_cast<qldb_handle *>(0x5a5a);
                    qldb_handle *h = sentinel;
                    const int before = qldb_test::open_descriptors();
                    const int queries = qldb_seam::version_queries();
                    EXPECT_EQ(open(&h, dir_.map(name).c_str(), O_RDWR | O_CREAT | O_TRUNC, S_IRUSR | S_IWUSR,
                                   QL_SAFE_CREATE, type, &who, nullptr),
                              QLDB_ST_VERSION_MISMATCH);
                    EXPECT_EQ(h, sentinel);
                    EXPECT_GT(qldb_seam::version_queries(), queries);
                    EXPECT_EQ(qldb_test::open_descriptors(), before);
                }
            }
        }
    }
    EXPECT_EQ(dir_.entries(), entries) << "no file may be created or removed";
    // Another patch level of the same release is the same interface.
    qldb_seam::report_release(DB_VERSION_MAJOR, DB_VERSION_MINOR);
    Map m = open_map(dir_.map("existing"), O_RDONLY, "hash");
    EXPECT_TRUE(m);
}

TEST_F(QldbSeam, FailedRecordAllocationClosesWhatTheOpenMade) {
    // The open allocates the handle first, then the backend record.
    for (int failing : {1, 2}) {
        SCOPED_TRACE(failing);
        const int before = qldb_test::open_descriptors();
        qldb_seam::fail_allocation(failing);
        int st = -1;
        EXPECT_FALSE(open_map(dir_.map("m"), O_RDWR | O_CREAT, "hash", &st));
        EXPECT_EQ(st, QLDB_ST_NO_MEMORY);
        EXPECT_EQ(qldb_test::open_descriptors(), before);
        // Through the implicit type the failure is reported as it is.
        qldb_seam::fail_allocation(failing);
        EXPECT_FALSE(open_map(dir_.map("m"), O_RDWR | O_CREAT, "implicit", &st));
        EXPECT_EQ(st, QLDB_ST_NO_MEMORY);
    }
    qldb_seam::fail_allocation(0);
    EXPECT_TRUE(open_map(dir_.map("m"), O_RDWR | O_CREAT, "hash"));
}

TEST_F(QldbSeam, FailedCursorRecordClosesTheBerkeleyDbCursor) {
    Map m = open_map(dir_.map("m"), O_RDWR | O_CREAT, "btree");
    ASSERT_TRUE(m);
    DB *db = qldb_bdb_db(m.get());
    qldb_seam::fail_allocation(1);
    qldb_cursor *c = reinterpret_cast<qldb_cursor *>(0x5a5a);
    EXPECT_EQ(m->cursor(m.get(), &c, 0), QLDB_ST_NO_MEMORY);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(db->active_queue.tqh_first, nullptr) << "the Berkeley DB cursor was left open";
    // The handle is still good for cursors afterwards.
    EXPECT_EQ(qldb_test::put_all(m.get(), {{"k", "v"}}), 0);
    EXPECT_EQ(qldb_test::walk(m.get()).size(), 1u);
}

// A whole map session (open, put, get, a cursor walk, close) with the n-th
// record allocation failing, for every n the session reaches: the failing
// call reports 297 and nothing else, nothing stays open, and what the file
// holds afterwards is exactly what the session stored before the failure.
TEST_F(QldbSeam, EveryAllocationOfAMapSessionMayFail) {
    const qldb_test::Records kRecords = {{"alpha", "1"}, {"beta", "22"}, {"gamma", "333"}};
    struct Outcome {
        int failures = 0;  // calls that returned 297
        bool stored = false;
    };
    // Opens as a writer does: plainly, or with the map's lock taken before
    // the file is read.
    auto open_for_writing = [&](const std::string &name, const char *type, bool locked, int *st) {
        if (!locked) return open_map(dir_.map(name), O_RDWR | O_CREAT, type, st);
        qldb_user_ident who = qldb_test::current_user();
        qldb_handle *h = nullptr;
        *st = qldb_open_locked(&h, dir_.map(name).c_str(), O_RDWR | O_CREAT, S_IRUSR | S_IWUSR,
                               QL_SAFE_CREATE, type, &who, nullptr, LOCK_EX);
        return Map(h);
    };
    // Runs the session on map `name`; any status other than 0 or 297 fails
    // the test.
    auto session = [&](const std::string &name, const char *type, bool locked) {
        Outcome out;
        int st = -1;
        Map m = open_for_writing(name, type, locked, &st);
        if (!m) {
            EXPECT_EQ(st, QLDB_ST_NO_MEMORY);
            ++out.failures;
            return out;
        }
        EXPECT_EQ(qldb_test::put_all(m.get(), kRecords), 0);
        out.stored = true;
        EXPECT_EQ(qldb_test::fetch(m.get(), "beta"), "22");
        int end = -1;
        qldb_test::Records seen = qldb_test::walk(m.get(), &end);
        if (end == QLDB_ST_NO_MEMORY) {
            EXPECT_TRUE(seen.empty());
            ++out.failures;
        } else {
            EXPECT_EQ(end, QLDB_ST_END_OF_DATA);
            EXPECT_EQ(qldb_test::sorted(seen), kRecords);
        }
        return out;
    };
    for (const auto &[type, locked] :
         {std::pair{"hash", false}, std::pair{"btree", false}, std::pair{"implicit", false},
          std::pair{"hash", true}, std::pair{"btree", true}}) {
        const std::string label = std::string(locked ? "locked-" : "") + type;
        SCOPED_TRACE(label);
        qldb_seam::fail_allocation(0);
        ASSERT_EQ(session("count-" + label, type, locked).failures, 0);
        const int total = qldb_seam::allocations();
        ASSERT_GE(total, 3) << "handle, backend record and cursor record";
        for (int n = 1; n <= total; ++n) {
            SCOPED_TRACE("failing allocation " + std::to_string(n) + " of " + std::to_string(total));
            std::string name = label;
            name += '-';
            name += std::to_string(n);
            const int before = qldb_test::open_descriptors();
            qldb_seam::fail_allocation(n);
            const Outcome out = session(name, type, locked);
            qldb_seam::fail_allocation(0);
            EXPECT_EQ(out.failures, 1);
            EXPECT_EQ(qldb_test::open_descriptors(), before);
            // The file, when the open got that far, is whole and holds what
            // was stored. (An open that failed after the lock descriptor
            // leaves the empty file that descriptor created; a later open
            // that may create the map takes it as new.)
            if (access(dir_.file(name).c_str(), F_OK) != 0) continue;
            Map check = open_map(dir_.map(name), O_RDWR | O_CREAT, type);
            ASSERT_TRUE(check);
            EXPECT_EQ(qldb_test::sorted(qldb_test::walk(check.get())),
                      out.stored ? kRecords : qldb_test::Records{});
        }
    }
}

// A writer's open that empties the map (O_TRUNC under LOCK_EX) and fails at
// any step before Berkeley DB's own open leaves the old map whole: readers
// still find every record, and nothing stays open or locked.
TEST_F(QldbSeam, FailedEmptyingOpenLeavesTheOldMapReadable) {
    using qldb_seam::DbStep;
    const qldb_test::Records kOld = {{"also", "2"}, {"kept", "1"}};
    {
        Map m = open_map(dir_.map("m"), O_RDWR | O_CREAT, "hash");
        ASSERT_TRUE(m);
        ASSERT_EQ(qldb_test::put_all(m.get(), kOld), 0);
    }
    struct Case {
        const char *label;
        int allocation;  // the record allocation that fails; 0: none
        DbStep step;
        int result;  // what the failing Berkeley DB step returns
        int status;  // what the open returns
    };
    const Case kCases[] = {
        {"handle record", 1, DbStep::none, 0, QLDB_ST_NO_MEMORY},
        {"backend record", 2, DbStep::none, 0, QLDB_ST_NO_MEMORY},
        {"db_create", 0, DbStep::create, ENOMEM, ENOMEM},
        {"db_create without a handle", 0, DbStep::create_without_handle, 0, QLDB_ST_NO_HANDLE},
        {"cache size", 0, DbStep::set_cachesize, EINVAL, EINVAL},
        {"hash size", 0, DbStep::set_h_nelem, DB_RUNRECOVERY, QLDB_ST_NEED_RECOVERY},
        {"duplicates", 0, DbStep::set_flags, EINVAL, EINVAL},
        {"nothing fails", 0, DbStep::none, 0, QLDB_ST_OK},
    };
    qldb_open_params params{};
    params.num_elements = 16;
    params.cache_size = 1u << 20;
    params.allow_dups = 1;
    qldb_user_ident who = qldb_test::current_user();
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.label);
        const int before = qldb_test::open_descriptors();
        qldb_seam::fail_allocation(c.allocation);
        qldb_seam::fail_db_step(c.step, c.result);
        qldb_handle *h = nullptr;
        const int st = qldb_open_locked(&h, dir_.map("m").c_str(), O_RDWR | O_CREAT | O_TRUNC,
                                        S_IRUSR | S_IWUSR, QL_SAFE_CREATE, "hash", &who, &params, LOCK_EX);
        Map writer(h);
        qldb_seam::fail_allocation(0);
        qldb_seam::fail_db_step(DbStep::none);
        EXPECT_EQ(st, c.status);
        if (st != QLDB_ST_OK) {
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(qldb_test::open_descriptors(), before);
            Map reader = open_map(dir_.map("m"), O_RDONLY, "hash");
            ASSERT_TRUE(reader) << "the map was lost";
            EXPECT_EQ(qldb_test::sorted(qldb_test::walk(reader.get())), kOld);
        } else {
            // The seam changed nothing else: the same open empties the map.
            EXPECT_TRUE(qldb_test::walk(writer.get()).empty());
        }
    }
}

TEST_F(QldbSeam, FileSwappedDuringTheOpenIsRefused) {
    {
        Map m = open_map(dir_.map("m"), O_RDWR | O_CREAT, "hash");
        ASSERT_TRUE(m);
        Map other = open_map(dir_.map("other"), O_RDWR | O_CREAT, "hash");
        ASSERT_TRUE(other);
        ASSERT_EQ(qldb_test::put_all(other.get(), {{"planted", "yes"}}), 0);
    }
    struct Case {
        const char *label;
        const char *name;
        int mode;
        void (*swap)(const ScratchDir &dir);
    };
    const Case kCases[] = {
        // The checked file is replaced by another map.
        {"replaced", "m", O_RDWR,
         [](const ScratchDir &dir) { rename(dir.file("other").c_str(), dir.file("m").c_str()); }},
        // A new file is given a second name, so it is reachable from
        // somewhere nobody checked.
        {"linked while new", "fresh", O_RDWR | O_CREAT,
         [](const ScratchDir &dir) { link(dir.file("fresh").c_str(), dir.file("alias").c_str()); }},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.label);
        const int before = qldb_test::open_descriptors();
        const ScratchDir &dir = dir_;
        qldb_seam::on_next_allocation([&dir, &c] { c.swap(dir); });
        int st = -1;
        EXPECT_FALSE(open_map(dir_.map(c.name), c.mode, "hash", &st));
        EXPECT_EQ(st, QL_SAFE_E_CHANGED);
        EXPECT_EQ(qldb_test::open_descriptors(), before);
    }
}

TEST(QldbStatusTranslation, NamedResultsGetTheirCodes) {
    struct Case {
        const char *name;
        int bdb_result;
        int status;
    };
    // Every row by the header's name: the numbers differ between releases
    // (DB_NOTFOUND of one is DB_OLD_VERSION of another).
    const Case kCases[] = {
        {"success", 0, QLDB_ST_OK},
        {"DB_KEYEMPTY", DB_KEYEMPTY, QLDB_ST_KEY_EMPTY},
        {"DB_KEYEXIST", DB_KEYEXIST, QLDB_ST_KEY_EXISTS},
        {"DB_LOCK_DEADLOCK", DB_LOCK_DEADLOCK, QLDB_ST_DEADLOCK},
        {"DB_LOCK_NOTGRANTED", DB_LOCK_NOTGRANTED, QLDB_ST_LOCK_REFUSED},
        {"DB_NOTFOUND", DB_NOTFOUND, QLDB_ST_NOT_FOUND},
        {"DB_OLD_VERSION", DB_OLD_VERSION, QLDB_ST_OLD_FORMAT},
        {"DB_RUNRECOVERY", DB_RUNRECOVERY, QLDB_ST_NEED_RECOVERY},
        {"EINVAL", EINVAL, EINVAL},
        {"EACCES", EACCES, EACCES},
        {"DB_SECONDARY_BAD", DB_SECONDARY_BAD, DB_SECONDARY_BAD},
        {"DB_VERIFY_BAD", DB_VERIFY_BAD, DB_VERIFY_BAD},
        {"DB_PAGE_NOTFOUND", DB_PAGE_NOTFOUND, DB_PAGE_NOTFOUND},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qldb_bdb_status(c.bdb_result), c.status);
    }
}

}  // namespace
