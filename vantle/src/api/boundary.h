// The seam between the C calls a filter makes and the C++ that serves them:
// nothing may unwind into a filter program, and every block handed to the
// context must come from malloc, since the engine releases it with free.
#ifndef VANTLE_API_BOUNDARY_H
#define VANTLE_API_BOUNDARY_H

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include <ql_internal/owners.h>

#include "internal/alloc.h"

namespace va_api {

// Runs f and turns any exception (in practice std::bad_alloc) into the
// call's failure value.
template <class F>
[[nodiscard]] int guarded(F &&f) noexcept {
    try {
        return f();
    } catch (...) {
        return -1;
    }
}

using CBlock = ql::MallocPtr<char>;

// A malloc'd, NUL-terminated copy of text; empty on memory shortage.
[[nodiscard]] inline CBlock c_copy(std::string_view text) noexcept {
    CBlock block(static_cast<char *>(va_malloc(text.size() + 1)));
    if (block) {
        if (!text.empty()) std::memcpy(block.get(), text.data(), text.size());
        block.get()[text.size()] = '\0';
    }
    return block;
}

// Hands a block to a context field, freeing what the field held before.
inline void c_replace(char *&field, CBlock block) noexcept {
    std::free(field);
    field = block.release();
}

}  // namespace va_api

#endif
