#include "map_file.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <ql/ql.h>

namespace qldb_tool {

namespace {

struct StatusText {
    int status;
    const char *text;
};

constexpr StatusText kStatusTexts[] = {
    {QLDB_ST_NO_MEMORY, "out of memory"},
    {QLDB_ST_NO_HANDLE, "Berkeley DB returned no handle"},
    {QLDB_ST_NOT_FOUND, "not found"},
    {QLDB_ST_NO_SUCH_TYPE, "no such map type, or no map of any type"},
    {QLDB_ST_TYPE_NOT_BUILT, "map type not available in this build"},
    {QLDB_ST_KEY_EMPTY, "empty key"},
    {QLDB_ST_KEY_EXISTS, "key exists"},
    {QLDB_ST_DEADLOCK, "deadlock"},
    {QLDB_ST_LOCK_REFUSED, "map is locked by another process"},
    {QLDB_ST_UNLOCK_FAILED, "unlock failed"},
    {QLDB_ST_NEED_RECOVERY, "map needs recovery"},
    {QLDB_ST_NAME_TOO_LONG, "file name too long"},
    {QLDB_ST_BAD_ARGUMENT, "bad argument"},
    {QLDB_ST_END_OF_DATA, "end of data"},
    {QLDB_ST_OLD_FORMAT, "old map file format"},
    {QLDB_ST_VERSION_MISMATCH, "wrong Berkeley DB release at run time"},
};

constexpr StatusText kSafetyTexts[] = {
    {QL_SAFE_E_LINK, "unsafe: a symbolic link"},
    {QL_SAFE_E_NOTREG, "unsafe: not a regular file"},
    {QL_SAFE_E_OWNER, "unsafe: owned by neither you nor root"},
    {QL_SAFE_E_WRITABLE, "unsafe: writable by group or others"},
    {QL_SAFE_E_DIR, "unsafe: its directory is writable by group or others and not sticky"},
    {QL_SAFE_E_CHANGED, "the file changed while it was being opened"},
    // Only an implicit open, which tries each type in turn, says this.
    {QLDB_ST_NO_SUCH_TYPE, "no map file, or not a hash or btree map"},
};

}  // namespace

std::string open_status_text(int status) {
    for (const auto &row : kSafetyTexts)
        if (row.status == status) return row.text;
    return status_text(status);
}

std::string status_text(int status) {
    for (const auto &row : kStatusTexts)
        if (row.status == status) return row.text;
    if (status > 0 && status < QLDB_ST_NO_MEMORY) return std::strerror(status);
    return "Berkeley DB error " + std::to_string(status);
}

int MapFile::open(const std::string &name, int mode, int mode_mask, uint64_t sff, const char *type,
                  qldb_open_params *params) {
    (void)close();
    qldb_user_ident who{};
    who.uid = getuid();
    who.gid = getgid();
    passwd pw{}, *found = nullptr;
    char buf[4096];
    if (getpwuid_r(who.uid, &pw, buf, sizeof buf, &found) == 0 && found)
        std::strncpy(who.user_name, found->pw_name, sizeof who.user_name - 1);
    // A failed open leaves nothing to close, whatever it wrote to its out pointer.
    qldb_handle *h = nullptr;
    int st = qldb_open_database(&h, name.c_str(), mode, mode_mask, sff, type, &who, params);
    if (st == 0) h_ = h;
    return st;
}

int MapFile::close() {
    if (!h_) return 0;
    int st = h_->close(h_);
    qldb_free_database(h_);
    h_ = nullptr;
    return st;
}

}  // namespace qldb_tool
