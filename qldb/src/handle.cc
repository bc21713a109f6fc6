// Allocation of the handle record that a backend's open fills.
#include <qldb/qldb.h>

#include "internal/owners.h"

extern "C" qldb_handle *qldb_malloc_database(void) noexcept {
    return qldb_record_new<qldb_handle>();
}

extern "C" void qldb_free_database(qldb_handle *h) noexcept {
    ql::FreeDeleter{}(h);
}
