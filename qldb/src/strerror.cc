// Texts for every status of the layer. The safety checks refuse with errno
// values whose own texts say something else entirely ("Text file busy" for a
// group-writable map), so the statuses of an open have a table of their own.
#include <cerrno>
#include <cstring>
#include <span>

#include <ql/ql.h>

#include "internal/bdb.h"

namespace {

struct TextRow {
    int status;
    const char *text;
};

constexpr TextRow kLayerTexts[] = {
    {QLDB_ST_OK, "success"},
    {QLDB_ST_NO_MEMORY, "out of memory"},
    {QLDB_ST_NO_HANDLE, "Berkeley DB returned no database handle"},
    {QLDB_ST_NOT_FOUND, "not found (no record for the key, or no lock descriptor)"},
    {QLDB_ST_NO_SUCH_TYPE, "unknown map type, or no hash or btree map under the name"},
    {QLDB_ST_TYPE_NOT_BUILT, "map type not built into this library"},
    {QLDB_ST_KEY_EMPTY, "key is empty (its record was deleted)"},
    {QLDB_ST_KEY_EXISTS, "key already exists"},
    {QLDB_ST_DEADLOCK, "deadlock in Berkeley DB"},
    {QLDB_ST_LOCK_REFUSED, "lock not granted (held by another process, or the map is read-only)"},
    {QLDB_ST_UNLOCK_FAILED, "releasing the lock failed"},
    {QLDB_ST_NEED_RECOVERY, "map needs recovery"},
    {QLDB_ST_NAME_TOO_LONG, "map file name too long"},
    {QLDB_ST_BAD_ARGUMENT, "null argument"},
    {QLDB_ST_END_OF_DATA, "no more records"},
    {QLDB_ST_OLD_FORMAT, "map file of an old Berkeley DB format"},
    {QLDB_ST_VERSION_MISMATCH, "Berkeley DB found at run time is not the release the library was built for"},
};

// What the safety checks and the open mean by the errno values they return.
constexpr TextRow kOpenTexts[] = {
    {QL_SAFE_E_LINK, "map file is a symbolic link"},
    {QL_SAFE_E_NOTREG, "map file is not a regular file"},
    {QL_SAFE_E_OWNER, "map file is owned by another user"},
    {QL_SAFE_E_WRITABLE, "map file is writable by group or others"},
    {QL_SAFE_E_DIR, "holding directory is unsafe (writable by group or others and not sticky)"},
    {QL_SAFE_E_CHANGED, "map file changed while being opened"},
    {ENOENT, "no such map file"},
    {EINVAL, "not a map of the type asked for, or an invalid argument"},
};

constexpr int kFirstLayerStatus = QLDB_ST_NO_MEMORY;
constexpr int kLastLayerStatus = QLDB_ST_VERSION_MISMATCH;

[[nodiscard]] const char *find_text(std::span<const TextRow> rows, int status) {
    for (const TextRow &row : rows) {
        if (row.status == status) return row.text;
    }
    return nullptr;
}

}  // namespace

extern "C" const char *qldb_strerror(int status) noexcept {
    if (const char *text = find_text(kLayerTexts, status)) return text;
    if (status >= kFirstLayerStatus && status <= kLastLayerStatus) return "unknown map layer status";
    // Berkeley DB's own results are negative; its text table also covers
    // the ones the layer passes on untranslated.
    if (status < 0) return db_strerror(status);
    // strerrordesc_np returns static text and is safe in threads, unlike
    // strerror for a value it does not know.
    if (const char *text = strerrordesc_np(status)) return text;
    return "unknown error";
}

extern "C" const char *qldb_open_strerror(int status) noexcept {
    if (const char *text = find_text(kOpenTexts, status)) return text;
    return qldb_strerror(status);
}
