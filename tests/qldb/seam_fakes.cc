// The link seam: these definitions take the place of Berkeley DB's db_version
// and db_create and of the layer's record allocator in the seam test program.
#include "seam_fakes.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include <db.h>

#include "internal/owners.h"

namespace {

int reported_major = DB_VERSION_MAJOR;
int reported_minor = DB_VERSION_MINOR;
// The count is raised before it is compared with this, so it is at least 1 by then and 0 matches
// no allocation.
int failing_allocation = 0;
int allocation_count = 0;
int version_query_count = 0;
std::function<void()> pending_action;
char release_text[] = "fake Berkeley DB release";
qldb_seam::DbStep failing_step = qldb_seam::DbStep::none;
int failing_result = 0;

// Stand-ins for the database handle's tuning methods.
int failing_set_cachesize(DB *, u_int32_t, u_int32_t, int) {
    return failing_result;
}
int failing_set_h_nelem(DB *, u_int32_t) {
    return failing_result;
}
int failing_set_flags(DB *, u_int32_t) {
    return failing_result;
}

}  // namespace

namespace qldb_seam {

void report_release(int major, int minor) {
    reported_major = major;
    reported_minor = minor;
}

void fail_db_step(DbStep step, int result) {
    failing_step = step;
    failing_result = result;
}

void fail_allocation(int n) {
    failing_allocation = n;
    // Restarting the count makes n relative to this call: after fail_allocation(2) the first
    // allocation succeeds, the second returns null and the third succeeds again.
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

// Berkeley DB's own db_create, with the method of the step to fail replaced.
extern "C" int db_create(DB **dbp, DB_ENV *env, u_int32_t flags) {
    using Create = int (*)(DB **, DB_ENV *, u_int32_t);
    // RTLD_NEXT searches the objects loaded after this one; a plain call by name would come back
    // to this definition and recurse.
    static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "db_create"));
    using qldb_seam::DbStep;
    switch (failing_step) {
        case DbStep::create:
            return failing_result;
        case DbStep::create_without_handle:
            *dbp = nullptr;
            return 0;
        default:
            break;
    }
    if (real == nullptr) return EINVAL;
    const int r = real(dbp, env, flags);
    if (r != 0) return r;
    DB *db = *dbp;
    // The methods are function pointers in the handle itself, so the swap affects this handle
    // alone.
    if (failing_step == DbStep::set_cachesize) db->set_cachesize = failing_set_cachesize;
    if (failing_step == DbStep::set_h_nelem) db->set_h_nelem = failing_set_h_nelem;
    if (failing_step == DbStep::set_flags) db->set_flags = failing_set_flags;
    return 0;
}

void *qldb_record_alloc(std::size_t size) noexcept {
    // The exchange empties pending_action before the action runs, so an allocation made inside the
    // action does not start it again. It runs ahead of the count, hence even when this allocation
    // is the one to fail.
    if (pending_action) std::exchange(pending_action, nullptr)();
    if (++allocation_count == failing_allocation) return nullptr;
    return std::calloc(1, size);
}
