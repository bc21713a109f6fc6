// The allocator behind every record of the layer. Kept apart from the other
// sources so that a test build can put a failing one in its place.
#include <cstdlib>

#include "internal/owners.h"

void *qldb_record_alloc(std::size_t size) noexcept {
    return std::calloc(1, size);
}
