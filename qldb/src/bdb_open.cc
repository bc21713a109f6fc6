// Opening a map with Berkeley DB: release check, file name, safety check, lock
// descriptor (and, for a locked open, the lock), the Berkeley DB open itself
// and the re-check that the file open now is the file that was checked.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <ql/ql.h>

#include "internal/bdb.h"
#include "internal/fd_lock.h"
#include "internal/owners.h"

namespace {

struct MethodRow {
    const char *type;
    DBTYPE method;
};

// A null type name means hash; a name outside the table takes the method of
// the existing file.
constexpr MethodRow kMethods[] = {
    {"hash", DB_HASH},
    {"btree", DB_BTREE},
};

[[nodiscard]] DBTYPE access_method(const char *type) {
    if (type == nullptr) return DB_HASH;
    for (const MethodRow &row : kMethods) {
        if (std::strcmp(row.type, type) == 0) return row.method;
    }
    return DB_UNKNOWN;
}

struct FlagRow {
    int open_flag;
    u_int32_t db_flag;
};

constexpr FlagRow kOpenFlags[] = {
    {O_CREAT, DB_CREATE},
    {O_TRUNC, DB_TRUNCATE},
};

// Berkeley DB must not close any descriptor of its own on the file before the
// map is closed: a caller's classic fcntl locks on the file, which belong to
// the process, would go with it. DB_FCNTL_LOCKING asks for exactly that, and
// makes Berkeley DB take the empty file that the lock descriptor's open may
// just have created as a new map.
[[nodiscard]] u_int32_t open_flags(int mode) {
    u_int32_t flags = DB_FCNTL_LOCKING;
    for (const FlagRow &row : kOpenFlags) {
        if (mode & row.open_flag) flags |= row.db_flag;
    }
    if (mode == O_RDONLY) flags |= DB_RDONLY;
    return flags;
}

// A file that did not exist at the check has been created, empty, by the
// lock descriptor's open, unless another process created it in between. A
// plain create makes a fresh map of an empty file and keeps a map that is
// already there; Berkeley DB's truncation would empty that other map (and
// drop a caller's classic fcntl locks on the file). O_EXCL has been honoured by
// the lock descriptor's open already, and Berkeley DB would refuse the file
// that now exists.
[[nodiscard]] int db_mode(int mode, const struct stat &checked) {
    if ((mode & O_CREAT) && checked.st_mode == QL_SAFE_CREATE_MARKER) return mode & ~O_EXCL;
    return mode;
}

// Under an exclusive lock the layer empties the locked file itself (see
// empty_locked_file) and lets Berkeley DB create a map in it, so that no path
// through Berkeley DB's truncation, which opens the file anew by its name, is
// ever taken.
[[nodiscard]] int locked_db_mode(int mode) {
    int derived = mode & ~(O_EXCL | O_TRUNC);
    if (mode & O_TRUNC) derived |= O_CREAT;
    return derived;
}

// Emptying the map is the last step before Berkeley DB's own open: a failure
// of anything before it (an allocation, the database handle, the tuning)
// leaves the old map whole for its readers, never a file of no bytes.
[[nodiscard]] int empty_locked_file(int mode, int lock, int fd) {
    if (lock == 0 || !(mode & O_TRUNC)) return QLDB_ST_OK;
    return ftruncate(fd, 0) == 0 ? QLDB_ST_OK : errno;
}

// A writer that waited for its lock may find that a rebuilt map was renamed
// over the one it locked, or over the one it checked before opening; it then
// starts again on the new file. Each retry needs another complete rebuild to
// happen meanwhile.
constexpr int kLockAttempts = 16;

// Berkeley DB would otherwise print its own messages on standard error.
extern "C" void quiet_errors(const DB_ENV *, const char *, const char *) {}

// The first tuning call that fails ends the open with its result.
[[nodiscard]] int apply_params(DB *db, DBTYPE method, const qldb_open_params *params) {
    if (params == nullptr) return 0;
    if (int r = db->set_cachesize(db, 0, params->cache_size, 0); r != 0) return r;
    if (method == DB_HASH) {
        if (int r = db->set_h_nelem(db, params->num_elements); r != 0) return r;
    }
    if (params->allow_dups != 0) return db->set_flags(db, DB_DUP);
    return 0;
}

void fill_handle(qldb_handle *h, qldb_bdb_private *backend) {
    h->close = qldb_bdb_close;
    h->del = qldb_bdb_del;
    h->fd = qldb_bdb_fd;
    h->get = qldb_bdb_get;
    h->put = qldb_bdb_put;
    h->sync = qldb_bdb_sync;
    h->chown = qldb_bdb_chown;
    h->cursor = qldb_bdb_cursor;
    h->lock_fd = qldb_bdb_lock_fd;
    h->backend = backend;
}

// Checks the file, opens the lock descriptor and, for a locked open, takes
// the lock and checks again that the name still leads to the locked file.
// The lock comes before Berkeley DB's first read of the file: a handle keeps
// what it read at its open, and what it read without the lock may be
// half-written.
[[nodiscard]] int check_and_lock(const char *name, int mode, int mode_mask, uint64_t sff,
                                 qldb_user_ident *user, int lock, ql::UniqueFd &lock_fd,
                                 struct stat &checked) {
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        if (int status = qldb_setup_file(name, kQldbBdbExtension, mode_mask, sff, user, &checked);
            status != QLDB_ST_OK) {
            return status;
        }
        int raw_fd = -1;
        if (int status = qldb_lock_file(&raw_fd, name, mode, sff, kQldbBdbExtension); status != QLDB_ST_OK) {
            // A rename between the check and the open of the lock descriptor
            // is the race a locked open exists to ride out: check again.
            if (lock != 0 && status == QL_SAFE_E_CHANGED) continue;
            return status;
        }
        lock_fd.reset(raw_fd);
        if (lock == 0) return QLDB_ST_OK;
        const short type = (lock & LOCK_EX) ? F_WRLCK : F_RDLCK;
        if (int status = qldb_fd_lock(raw_fd, type, !(lock & LOCK_NB), QLDB_ST_LOCK_REFUSED);
            status != QLDB_ST_OK) {
            return status;
        }
        struct stat now {};
        if (int status = qldb_setup_file(name, kQldbBdbExtension, mode_mask, sff, user, &now);
            status != QLDB_ST_OK) {
            return status;
        }
        const int changed = qldb_filechanged(name, kQldbBdbExtension, raw_fd, &now);
        if (changed == QLDB_ST_OK) {
            checked = now;
            return QLDB_ST_OK;
        }
        if (changed != QL_SAFE_E_CHANGED) return changed;
    }
    lock_fd.reset();
    return QL_SAFE_E_CHANGED;
}

}  // namespace

bool qldb_bdb_lock_valid(int lock, int mode) noexcept {
    const int kind = lock & ~LOCK_NB;
    if (kind == LOCK_EX) return true;
    // Emptying a map under a shared lock would pull it from under the other
    // readers.
    return kind == LOCK_SH && !(mode & O_TRUNC);
}

int qldb_bdb_open(qldb_handle **out, const char *name, int mode, int mode_mask, uint64_t sff,
                  const char *type, qldb_user_ident *user, qldb_open_params *params, int lock) noexcept {
    if (!qldb_bdb_release_matches()) return QLDB_ST_VERSION_MISMATCH;
    *out = nullptr;
    if (lock != 0 && !qldb_bdb_lock_valid(lock, mode)) return EINVAL;

    char path[QLDB_NAME_BUF];
    if (int status = qldb_add_extension(path, sizeof path, name, kQldbBdbExtension); status != QLDB_ST_OK) {
        return status;
    }
    struct stat checked {};
    ql::UniqueFd lock_fd;
    if (int status = check_and_lock(name, mode, mode_mask, sff, user, lock, lock_fd, checked);
        status != QLDB_ST_OK) {
        return status;
    }
    const int effective_mode = lock == 0 ? db_mode(mode, checked) : locked_db_mode(mode);

    QldbHandleOwner handle(qldb_malloc_database());
    QldbRecord<qldb_bdb_private> backend(qldb_record_new<qldb_bdb_private>());
    if (!handle || !backend) return QLDB_ST_NO_MEMORY;
    const DBTYPE method = access_method(type);

    DB *raw_db = nullptr;
    if (int r = db_create(&raw_db, nullptr, 0); r != 0) return qldb_bdb_status(r);
    if (raw_db == nullptr) return QLDB_ST_NO_HANDLE;
    QldbDbOwner db(raw_db);
    db->set_errcall(db.get(), quiet_errors);
    if (int r = apply_params(db.get(), method, params); r != 0) return qldb_bdb_status(r);
    if (int status = empty_locked_file(mode, lock, lock_fd.get()); status != QLDB_ST_OK) return status;
    if (int r = db->open(db.get(), nullptr, path, nullptr, method, open_flags(effective_mode), 0640);
        r != 0) {
        return qldb_bdb_status(r);
    }

    int db_fd = -1;
    if (int r = db->fd(db.get(), &db_fd); r != 0) return r;
    if (int status = qldb_filechanged(name, kQldbBdbExtension, db_fd, &checked); status != QLDB_ST_OK) {
        return status;
    }

    backend->db_handle = db.release();
    backend->lock_descriptor = lock_fd.release();
    fill_handle(handle.get(), backend.release());
    *out = handle.release();
    return QLDB_ST_OK;
}

extern "C" int qldb_db_open(qldb_handle **out, const char *name, int mode, int mode_mask, uint64_t sff,
                            const char *type, qldb_user_ident *user, qldb_open_params *params) noexcept {
    return qldb_bdb_open(out, name, mode, mode_mask, sff, type, user, params, 0);
}
