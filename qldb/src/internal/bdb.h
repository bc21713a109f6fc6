// The Berkeley DB backend's private record and operations, shared by the
// backend's sources and by the tests that look inside a handle.
#ifndef QLDB_INTERNAL_BDB_H
#define QLDB_INTERNAL_BDB_H

#include <db.h>
#include <qldb/qldb.h>

// What a handle's `backend` field points to while the map is open.
struct qldb_bdb_private {
    DB *db_handle;
    int lock_descriptor;  // -1 when there is none
};

// The extension of every map file this backend opens.
inline constexpr const char kQldbBdbExtension[] = "db";

// The operations that the open and the cursor call put into the public
// records. C linkage so that their types match the records' pointer fields.
extern "C" {
int qldb_bdb_close(qldb_handle *h) noexcept;
int qldb_bdb_del(qldb_handle *h, qldb_datum *key, uint32_t flags) noexcept;
int qldb_bdb_fd(qldb_handle *h, int *fd) noexcept;
int qldb_bdb_get(qldb_handle *h, qldb_datum *key, qldb_datum *value, uint32_t flags) noexcept;
int qldb_bdb_put(qldb_handle *h, qldb_datum *key, qldb_datum *value, uint32_t flags) noexcept;
int qldb_bdb_sync(qldb_handle *h, uint32_t flags) noexcept;
int qldb_bdb_chown(qldb_handle *h, uid_t uid, gid_t gid) noexcept;
int qldb_bdb_cursor(qldb_handle *h, qldb_cursor **cursor, uint32_t flags) noexcept;
int qldb_bdb_lock_fd(qldb_handle *h) noexcept;

int qldb_bdb_cursor_close(qldb_cursor *c) noexcept;
int qldb_bdb_cursor_del(qldb_cursor *c, uint32_t flags) noexcept;
int qldb_bdb_cursor_get(qldb_cursor *c, qldb_datum *key, qldb_datum *value, uint32_t position) noexcept;
int qldb_bdb_cursor_put(qldb_cursor *c, qldb_datum *key, qldb_datum *value, uint32_t flags) noexcept;
}

// qldb_db_open with a lock: 0 for none, or LOCK_SH / LOCK_EX (with LOCK_NB
// not to wait), taken on the lock descriptor before Berkeley DB reads the
// file and held until the handle is closed.
[[nodiscard]] int qldb_bdb_open(qldb_handle **out, const char *name, int mode, int mode_mask, uint64_t sff,
                                const char *type, qldb_user_ident *user, qldb_open_params *params,
                                int lock) noexcept;

// True when lock is LOCK_SH or LOCK_EX, with or without LOCK_NB, and mode
// asks for no truncation under a shared lock.
[[nodiscard]] bool qldb_bdb_lock_valid(int lock, int mode) noexcept;

// Turns a Berkeley DB result into the layer's status: the results that have a
// code of their own get it, everything else (errno values included) passes.
[[nodiscard]] int qldb_bdb_status(int bdb_result) noexcept;

// True when the Berkeley DB found at run time has the release (major.minor)
// of the headers this layer was compiled with.
[[nodiscard]] bool qldb_bdb_release_matches() noexcept;

// The database handle of an open map.
[[nodiscard]] inline DB *qldb_bdb_db(qldb_handle *h) noexcept {
    return static_cast<qldb_bdb_private *>(h->backend)->db_handle;
}

#endif
