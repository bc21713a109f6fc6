// Kept alone in its object file: a program that defines these two calls
// itself gets its own, and this file is never taken from the archive.
#include "internal/alloc.h"

#include <cstdlib>

void *va_malloc(std::size_t size) noexcept {
    return std::malloc(size);
}

void *va_calloc(std::size_t count, std::size_t size) noexcept {
    return std::calloc(count, size);
}
