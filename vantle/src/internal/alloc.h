// The allocator behind every heap block the library hands to a context, a
// callback or the wire. It lives in a source file of its own (alloc.cc) so
// that a test program can link the library with an allocator of its own in
// its place and make any one allocation fail.
#ifndef VANTLE_INTERNAL_ALLOC_H
#define VANTLE_INTERNAL_ALLOC_H

#include <cstddef>
#include <cstdlib>

// malloc and calloc by other names: blocks are released with free(), so
// ql::MallocPtr owns them.
[[nodiscard]] void *va_malloc(std::size_t size) noexcept;
[[nodiscard]] void *va_calloc(std::size_t count, std::size_t size) noexcept;

#endif
