// safeopen and filechanged: open a checked file without letting anything
// unsafe slip in between the check and the open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <ql/ql.h>

#include "safe_checks.h"

namespace {

constexpr int kCreateAttempts = 4;

// Following a link while creating would create the link's target, so a
// missing name is created with O_EXCL, which never follows a link. The retry
// covers a file that appears between the two opens.
[[nodiscard]] int open_create_following(const char *path, int oflags, mode_t perms) {
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        int fd = open(path, oflags);
        if (fd >= 0 || errno != ENOENT) return fd;
        fd = open(path, oflags | O_CREAT | O_EXCL | O_NOFOLLOW, perms);
        if (fd >= 0 || errno != EEXIST) return fd;
        struct stat lst, target;
        if (lstat(path, &lst) == 0 && S_ISLNK(lst.st_mode) && stat(path, &target) != 0 && errno == ENOENT) {
            errno = QL_SAFE_E_LINK;
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

[[nodiscard]] int open_path(const char *path, int oflags, bool create, bool excl, mode_t perms,
                            uint64_t flags) {
    if (!create) return open(path, oflags);
    if (excl) return open(path, oflags | O_CREAT | O_EXCL, perms);
    if (!(flags & QL_SAFE_ALLOW_LINK)) return open(path, oflags | O_CREAT, perms);
    return open_create_following(path, oflags, perms);
}

// Closes fd and reports err through errno; -1 for the caller to return.
int refuse(int fd, int err) {
    close(fd);
    errno = err;
    return -1;
}

}  // namespace

int safeopen(const char *path, int omode, mode_t perms, uint64_t flags) {
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    bool create = (omode & O_CREAT) && (flags & QL_SAFE_CREATE);
    bool excl = create && (omode & O_EXCL);
    bool truncate = (omode & O_TRUNC) && (omode & O_ACCMODE) != O_RDONLY;
    bool nonblock = omode & O_NONBLOCK;
    // O_NONBLOCK keeps a FIFO or device from hanging the open before fstat
    // can refuse it; O_TRUNC waits until the file has passed.
    int oflags = (omode & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_NONBLOCK;
    if (!(flags & QL_SAFE_ALLOW_LINK)) oflags |= O_NOFOLLOW;
    // A new file must pass the same check as an old one.
    perms &= static_cast<mode_t>(~((S_IWGRP | S_IWOTH) & ~ql::safe::allowed_write_bits(flags)));

    int fd = open_path(path, oflags, create, excl, perms, flags);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) return refuse(fd, errno);
    if (int rc = ql::safe::check_file_kind(st, flags); rc != 0) return refuse(fd, rc);
    if (truncate && ftruncate(fd, 0) != 0) return refuse(fd, errno);
    if (!nonblock) {
        int fl = fcntl(fd, F_GETFL);
        if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return refuse(fd, errno);
    }
    return fd;
}

int filechanged(const char *, int fd, struct stat *st) {
    if (st == nullptr) return EFAULT;
    struct stat now;
    if (fstat(fd, &now) != 0) return errno;
    if (st->st_mode == QL_SAFE_CREATE_MARKER) {
        // Nothing was there at the check, so the file must be one this
        // process made: nobody else can give it our owner, and a second
        // link would mean it is also reachable from somewhere else.
        if (!S_ISREG(now.st_mode) || now.st_nlink != 1 || now.st_uid != geteuid()) return QL_SAFE_E_CHANGED;
        return 0;
    }
    if (now.st_dev != st->st_dev || now.st_ino != st->st_ino) return QL_SAFE_E_CHANGED;
    return 0;
}
