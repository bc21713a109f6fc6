// The lock descriptor of a map and the record locks taken on it. The locks
// cover the whole file and belong to the open file description, not to the
// process: each handle's lock is its own, so closing another handle (or any
// other descriptor of the file) in the same process leaves it in place, and
// two handles in one process exclude each other as two processes do. They
// conflict with the classic fcntl locks that other programs take on the same
// files, so those programs and this layer still keep out of each other.
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <ql/ql.h>
#include <qldb/qldb.h>

#include "internal/fd_lock.h"

namespace {

// One lock request, resumed after a signal; 0 or the errno of the failure.
[[nodiscard]] int request(int fd, int command, short type) {
    // l_pid must stay 0 for a lock of the open file description.
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    while (fcntl(fd, command, &lock) == -1) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

}  // namespace

int qldb_fd_lock(int fd, short type, bool wait, int refused) noexcept {
    int err = request(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, type);
    // A kernel older than open-file-description locks refuses the command
    // itself with EINVAL: the process's locks are the best it has.
    if (err == EINVAL) err = request(fd, wait ? F_SETLKW : F_SETLK, type);
    // A file system without record locks answers EINVAL too; the map is then
    // as locked as it can be.
    if (err == 0 || err == EINVAL) return QLDB_ST_OK;
    return refused;
}

namespace {

// Sets or clears the lock; `refused` is the status for a failure.
[[nodiscard]] int set_lock(qldb_handle *h, short type, bool wait, int refused) {
    const int fd = h->lock_fd(h);
    if (fd < 0) return QLDB_ST_NOT_FOUND;
    return qldb_fd_lock(fd, type, wait, refused);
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
    // Close-on-exec: a program that a map tool or filter starts must not
    // inherit the descriptor, and with it the map's lock.
    *fd = safeopen(path, (mode & ~O_TRUNC) | O_CLOEXEC, 0640, sff);
    return *fd < 0 ? errno : QLDB_ST_OK;
}

extern "C" int qldb_unlock_file(int fd) noexcept {
    return close(fd) == -1 ? errno : QLDB_ST_OK;
}

extern "C" int qldb_lock_map(qldb_handle *h, int type) noexcept {
    return set_lock(h, lock_type(type), !(type & LOCK_NB), QLDB_ST_LOCK_REFUSED);
}

extern "C" int qldb_unlock_map(qldb_handle *h) noexcept {
    return set_lock(h, F_UNLCK, true, QLDB_ST_UNLOCK_FAILED);
}
