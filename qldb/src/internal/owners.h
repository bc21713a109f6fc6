// Owners for everything the layer opens or allocates, so that each early
// return of an open closes and frees exactly what was made so far.
#ifndef QLDB_INTERNAL_OWNERS_H
#define QLDB_INTERNAL_OWNERS_H

#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

#include <db.h>
#include <qldb/qldb.h>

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

struct QldbFreeRecord {
    void operator()(void *p) const noexcept { std::free(p); }
};
template <typename T>
using QldbRecord = std::unique_ptr<T, QldbFreeRecord>;

struct QldbFreeHandle {
    void operator()(qldb_handle *h) const noexcept { qldb_free_database(h); }
};
using QldbHandleOwner = std::unique_ptr<qldb_handle, QldbFreeHandle>;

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

// The lock descriptor while an open is under way.
class QldbLockFd {
  public:
    explicit QldbLockFd(int fd) noexcept : fd_(fd) {}
    QldbLockFd(const QldbLockFd &) = delete;
    QldbLockFd &operator=(const QldbLockFd &) = delete;
    ~QldbLockFd() {
        if (fd_ >= 0) (void)qldb_unlock_file(fd_);
    }
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
    [[nodiscard]] int get() const noexcept { return fd_; }
    // Closes the descriptor held so far, ending its locks, and takes fd.
    void reset(int fd) noexcept {
        if (fd_ >= 0) (void)qldb_unlock_file(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

#endif
