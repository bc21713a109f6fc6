#include "replaced_map_lock.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <ql/ql.h>

namespace qldb_tool {

namespace {

// One request for the exclusive lock; 0, EAGAIN while another process holds
// it, or another errno value. As in the map layer, a kernel without locks of
// the open file description gets the classic ones, and a file system without
// record locks counts as locked.
int lock_exclusive(int fd, bool wait) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    for (const int command : {wait ? F_OFD_SETLKW : F_OFD_SETLK, wait ? F_SETLKW : F_SETLK}) {
        int err = 0;
        while ((err = fcntl(fd, command, &lock) == 0 ? 0 : errno) == EINTR) {
        }
        if (err != EINVAL) return err == EACCES ? EAGAIN : err;
    }
    return 0;
}

}  // namespace

std::optional<int> ReplacedMapLock::take(const char *file, const LockWait &w) {
    constexpr int kAttempts = 16;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        fd_.reset(::open(file, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd_) return errno == ENOENT || errno == ELOOP ? 0 : errno;
        struct stat held, now;
        if (fstat(fd_.get(), &held) != 0) {
            const int err = errno;
            fd_.reset();
            return err;
        }
        if (!S_ISREG(held.st_mode)) {
            fd_.reset();
            return 0;
        }
        const auto locked = wait_for_lock(w, "exclusive", file, EAGAIN,
                                          [&](bool wait) { return lock_exclusive(fd_.get(), wait); });
        if (!locked || *locked != 0) {
            fd_.reset();
            return locked;
        }
        // Another make may have renamed its map over this one while we
        // waited: lock that one instead.
        if (stat(file, &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino) return 0;
        fd_.reset();
    }
    return QL_SAFE_E_CHANGED;
}

}  // namespace qldb_tool
