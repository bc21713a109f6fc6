// Owners for everything the layer opens or allocates, so that each early
// return of an open closes and frees exactly what was made so far.
#ifndef QLDB_INTERNAL_OWNERS_H
#define QLDB_INTERNAL_OWNERS_H

#include <memory>
#include <new>

#include <db.h>
#include <qldb/qldb.h>
#include <ql_internal/owners.h>

// Heap records of the layer (handle, backend record, cursor record). They are
// released with free(), since qldb_free_database and a cursor's close free
// them that way. Defined in its own source so a test build can supply a
// failing allocator.
[[nodiscard]] void *qldb_record_alloc(std::size_t size) noexcept;

template <typename T>
[[nodiscard]] T *qldb_record_new() noexcept {
    void *raw = qldb_record_alloc(sizeof(T));
    return raw == nullptr ? nullptr : new (raw) T{};
}

template <typename T>
using QldbRecord = ql::MallocPtr<T>;
// qldb_free_database is exactly this free.
using QldbHandleOwner = QldbRecord<qldb_handle>;

// Results of closes made while cleaning up are not examined: the failure
// being reported is the one that caused the clean-up.
struct QldbCloseDb {
    void operator()(DB *db) const noexcept { (void)db->close(db, 0); }
};
using QldbDbOwner = std::unique_ptr<DB, QldbCloseDb>;

struct QldbCloseDbc {
    void operator()(DBC *c) const noexcept { (void)c->close(c); }
};
using QldbDbcOwner = std::unique_ptr<DBC, QldbCloseDbc>;

#endif
