// Translation of Berkeley DB results into the layer's status values. The
// table uses the header's named results only: their numbers differ between
// Berkeley DB releases, and a number written here would silently mean another
// result under another release.
#include <cerrno>

#include "internal/bdb.h"

namespace {

struct StatusRow {
    int bdb_result;
    int status;
};

constexpr StatusRow kStatusTable[] = {
    {DB_KEYEMPTY, QLDB_ST_KEY_EMPTY},        {DB_KEYEXIST, QLDB_ST_KEY_EXISTS},
    {DB_LOCK_DEADLOCK, QLDB_ST_DEADLOCK},    {DB_LOCK_NOTGRANTED, QLDB_ST_LOCK_REFUSED},
    {DB_NOTFOUND, QLDB_ST_NOT_FOUND},        {DB_OLD_VERSION, QLDB_ST_OLD_FORMAT},
    {DB_RUNRECOVERY, QLDB_ST_NEED_RECOVERY},
};

constexpr int translate(int bdb_result) {
    for (const StatusRow &row : kStatusTable) {
        if (row.bdb_result == bdb_result) return row.status;
    }
    return bdb_result;
}

static_assert(translate(0) == QLDB_ST_OK);
static_assert(translate(EINVAL) == EINVAL);
static_assert(translate(DB_NOTFOUND) == QLDB_ST_NOT_FOUND);

}  // namespace

int qldb_bdb_status(int bdb_result) noexcept {
    // Success is by far the most common result: skip the table walk.
    if (bdb_result == 0) return QLDB_ST_OK;
    return translate(bdb_result);
}
