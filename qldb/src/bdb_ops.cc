// The operations of an open map handle.
#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include "internal/bdb.h"
#include "internal/dbt.h"

namespace {

// Valid only between a successful open and qldb_bdb_close, which frees the record and nulls the
// pointer.
[[nodiscard]] qldb_bdb_private *backend_of(qldb_handle *h) {
    return static_cast<qldb_bdb_private *>(h->backend);
}

}  // namespace

extern "C" int qldb_bdb_close(qldb_handle *h) noexcept {
    qldb_bdb_private *backend = backend_of(h);
    // Berkeley DB's handle is gone after this call even when it fails, so the clean-up below runs
    // either way and the status is kept for the end.
    const int status = qldb_bdb_status(backend->db_handle->close(backend->db_handle, 0));
    // Closing Berkeley DB writes its cached pages, so a lock held on this descriptor must last
    // until that is done.
    if (backend->lock_descriptor != -1) (void)close(backend->lock_descriptor);
    std::free(backend);
    h->backend = nullptr;
    return status;
}

extern "C" int qldb_bdb_del(qldb_handle *h, qldb_datum *key, uint32_t flags) noexcept {
    DBT k;
    if (int status = qldb_dbt_in(key, &k); status != 0) return status;
    DB *db = qldb_bdb_db(h);
    // With duplicates allowed, this removes all values stored under the key.
    return qldb_bdb_status(db->del(db, nullptr, &k, flags));
}

extern "C" int qldb_bdb_fd(qldb_handle *h, int *fd) noexcept {
    DB *db = qldb_bdb_db(h);
    return qldb_bdb_status(db->fd(db, fd));
}

extern "C" int qldb_bdb_get(qldb_handle *h, qldb_datum *key, qldb_datum *value, uint32_t flags) noexcept {
    DBT k;
    DBT d = qldb_dbt_empty();
    // No early return here: a refused key must still reach the line that resets the caller's
    // value.
    int status = qldb_dbt_in(key, &k);
    if (status == 0) {
        DB *db = qldb_bdb_db(h);
        status = qldb_bdb_status(db->get(db, nullptr, &k, &d, flags));
    }
    // A failed fetch leaves the value null with size 0, never stale.
    qldb_dbt_out(d, value);
    return status;
}

extern "C" int qldb_bdb_put(qldb_handle *h, qldb_datum *key, qldb_datum *value, uint32_t flags) noexcept {
    DBT k;
    DBT d;
    if (int status = qldb_dbt_in(key, &k); status != 0) return status;
    if (int status = qldb_dbt_in(value, &d); status != 0) return status;
    DB *db = qldb_bdb_db(h);
    // Other flag bits are dropped. With DB_NOOVERWRITE an existing key stays untouched, and
    // DB_KEYEXIST comes back as QLDB_ST_KEY_EXISTS.
    const u_int32_t db_flags = (flags & QLDB_NO_OVERWRITE) ? DB_NOOVERWRITE : 0;
    return qldb_bdb_status(db->put(db, nullptr, &k, &d, db_flags));
}

extern "C" int qldb_bdb_sync(qldb_handle *h, uint32_t flags) noexcept {
    DB *db = qldb_bdb_db(h);
    return qldb_bdb_status(db->sync(db, flags));
}

// The owner is set on Berkeley DB's own descriptor: it is the one open on the
// map file for the whole life of the handle.
extern "C" int qldb_bdb_chown(qldb_handle *h, uid_t uid, gid_t gid) noexcept {
    DB *db = qldb_bdb_db(h);
    int fd = -1;
    if (int r = db->fd(db, &fd); r != 0) return r;
    return fchown(fd, uid, gid) == -1 ? errno : 0;
}

// Gives -1 when the map has no lock descriptor, which set_lock reports as QLDB_ST_NOT_FOUND.
extern "C" int qldb_bdb_lock_fd(qldb_handle *h) noexcept {
    return backend_of(h)->lock_descriptor;
}
