// The owners of the two resources that the libraries and tools handle most:
// a descriptor and a block from malloc. There is one of each, so that what
// closing or freeing must do is decided in one place. Internal: not installed.
#ifndef QL_INTERNAL_OWNERS_H
#define QL_INTERNAL_OWNERS_H

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

namespace ql {

// Owns one descriptor (negative: none) and closes it when it goes, when it is
// reset, or when another owner is moved over it.
class UniqueFd {
  public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // Gives the descriptor up: it is the caller's to close.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

    // Closes the descriptor held, if any, and takes fd. Closing ends every
    // lock held through this descriptor, whatever close itself returns, so
    // its result is of no use here.
    void reset(int fd = -1) noexcept {
        const int old = std::exchange(fd_, fd);
        if (old >= 0 && old != fd) (void)::close(old);
    }

    // Closes now, for a caller that reports the outcome: 0, or close's errno.
    // The descriptor is gone either way.
    [[nodiscard]] int close() noexcept {
        const int old = release();
        if (old < 0) return 0;
        return ::close(old) == 0 ? 0 : errno;
    }

  private:
    int fd_ = -1;
};

// Frees with ::free. Every allocator of the tree that hands out blocks to be
// released this way (malloc, calloc, realloc, strdup, realpath and the
// libraries' own wrappers around them) matches it.
struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};

template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

}  // namespace ql

#endif
