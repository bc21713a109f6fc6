// The record lock over a whole map file, shared by qldb_lock_map and the
// locked open, which takes it before there is a handle.
#ifndef QLDB_INTERNAL_FD_LOCK_H
#define QLDB_INTERNAL_FD_LOCK_H

// Sets (F_RDLCK, F_WRLCK) or clears (F_UNLCK) the lock on fd, waiting for it
// when wait is true. Returns 0, also on a file system without record locks,
// or `refused` when the lock is not granted.
[[nodiscard]] int qldb_fd_lock(int fd, short type, bool wait, int refused) noexcept;

#endif
