// The link seam: these definitions take the place of Berkeley DB's db_version
// and of the layer's record allocator in the seam test program.
#include "seam_fakes.h"

#include <cstdlib>
#include <utility>

#include <db.h>

#include "internal/owners.h"

namespace {

int reported_major = DB_VERSION_MAJOR;
int reported_minor = DB_VERSION_MINOR;
int failing_allocation = 0;
int allocation_count = 0;
int version_query_count = 0;
std::function<void()> pending_action;
char release_text[] = "fake Berkeley DB release";

}  // namespace

namespace qldb_seam {

void report_release(int major, int minor) {
    reported_major = major;
    reported_minor = minor;
}

void fail_allocation(int n) {
    failing_allocation = n;
    allocation_count = 0;
}

void on_next_allocation(std::function<void()> action) {
    pending_action = std::move(action);
}

int allocations() {
    return allocation_count;
}

int version_queries() {
    return version_query_count;
}

}  // namespace qldb_seam

extern "C" char *db_version(int *major, int *minor, int *patch) {
    ++version_query_count;
    if (major != nullptr) *major = reported_major;
    if (minor != nullptr) *minor = reported_minor;
    if (patch != nullptr) *patch = 0;
    return release_text;
}

void *qldb_record_alloc(std::size_t size) noexcept {
    if (pending_action) std::exchange(pending_action, nullptr)();
    if (++allocation_count == failing_allocation) return nullptr;
    return std::calloc(1, size);
}
