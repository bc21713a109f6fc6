// The lock descriptor of a map and the fcntl record locks taken on it. The
// locks cover the whole file and coordinate processes; within one process
// they do nothing, which is fcntl's own rule.
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <ql/ql.h>
#include <qldb/qldb.h>

#include "internal/fd_lock.h"

int qldb_fd_lock(int fd, short type, int command, int refused) noexcept {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    while (fcntl(fd, command, &lock) == -1) {
        if (errno == EINTR) continue;
        // A file system without record locks answers EINVAL; the map is then
        // as locked as it can be.
        if (errno == EINVAL) return QLDB_ST_OK;
        return refused;
    }
    return QLDB_ST_OK;
}

namespace {

// Sets or clears the lock; `refused` is the status for a failure.
[[nodiscard]] int set_lock(qldb_handle *h, short type, int command, int refused) {
    const int fd = h->lock_fd(h);
    if (fd < 0) return QLDB_ST_NOT_FOUND;
    return qldb_fd_lock(fd, type, command, refused);
}

[[nodiscard]] short lock_type(int type) {
    if (type & LOCK_UN) return F_UNLCK;
    return (type & LOCK_EX) ? F_WRLCK : F_RDLCK;
}

}  // namespace

extern "C" int qldb_lock_file(int *fd, const char *name, int mode, uint64_t sff,
                              const char *extension) noexcept {
    char path[QLDB_NAME_BUF];
    if (int status = qldb_add_extension(path, sizeof path, name, extension); status != QLDB_ST_OK)
        return status;
    // Emptying the file is left to Berkeley DB, which leaves an empty map
    // behind; a file cut to zero bytes here would be no map at all to anyone
    // opening it meanwhile.
    *fd = safeopen(path, mode & ~O_TRUNC, 0640, sff);
    return *fd < 0 ? errno : QLDB_ST_OK;
}

extern "C" int qldb_unlock_file(int fd) noexcept {
    return close(fd) == -1 ? errno : QLDB_ST_OK;
}

extern "C" int qldb_lock_map(qldb_handle *h, int type) noexcept {
    return set_lock(h, lock_type(type), (type & LOCK_NB) ? F_SETLK : F_SETLKW, QLDB_ST_LOCK_REFUSED);
}

extern "C" int qldb_unlock_map(qldb_handle *h) noexcept {
    return set_lock(h, F_UNLCK, F_SETLKW, QLDB_ST_UNLOCK_FAILED);
}
