// Takes the place of the library's allocator (its archive member is then not
// linked) and of the global operator new of the whole test program.
#include "alloc_seam.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "internal/alloc.h"

namespace {

// Relaxed loads suffice for the hot path, and with the flag down the counters stay untouched.
std::atomic<bool> armed{false};
std::atomic<long> count{0};
std::atomic<long> library_count{0};
long failing = 0;

// False for the allocation that is to fail.
bool allow() noexcept {
    if (!armed.load(std::memory_order_relaxed)) return true;
    // fetch_add returns the old value, so adding 1 gives this allocation its number, counted from
    // 1. After arm(3) the third call finds 2, gets 3 and fails, while the fourth succeeds again.
    // With 0 no number ever matches.
    return count.fetch_add(1, std::memory_order_relaxed) + 1 != failing;
}

void *checked_new(std::size_t size) noexcept {
    if (!allow()) return nullptr;
    // malloc may answer a request for zero bytes with null, which operator new would take for a
    // failure, so one byte is asked for.
    return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

namespace alloc_seam {

void arm(long fail_at) {
    failing = fail_at;
    count.store(0);
    library_count.store(0);
    // Raised last, once both counters are back at zero.
    armed.store(true);
}

void disarm() {
    // The counters keep their values, so they can still be read afterwards.
    armed.store(false);
}

long counted() {
    return count.load();
}

long counted_by_library_calls() {
    return library_count.load();
}

}  // namespace alloc_seam

void *va_malloc(std::size_t size) noexcept {
    // Counted before allow() decides, so the call that is made to fail is included.
    if (armed.load(std::memory_order_relaxed)) library_count.fetch_add(1, std::memory_order_relaxed);
    return allow() ? std::malloc(size) : nullptr;
}

void *va_calloc(std::size_t n, std::size_t size) noexcept {
    if (armed.load(std::memory_order_relaxed)) library_count.fetch_add(1, std::memory_order_relaxed);
    return allow() ? std::calloc(n, size) : nullptr;
}

void *operator new(std::size_t size) {
    if (void *p = checked_new(size)) return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t size) {
    if (void *p = checked_new(size)) return p;
    throw std::bad_alloc();
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    return checked_new(size);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    return checked_new(size);
}
// Every form of delete goes to free, because every form of new above gets its memory from malloc.
void operator delete(void *p) noexcept {
    std::free(p);
}
void operator delete[](void *p) noexcept {
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept {
    std::free(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept {
    std::free(p);
}
