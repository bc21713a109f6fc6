#include "map_file.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <ql/ql.h>

namespace qldb_tool {

std::string map_file_name(const std::string &map) {
    char file[QLDB_NAME_BUF];
    // A name too long for the layer gets its refusal when it is opened.
    if (qldb_add_extension(file, sizeof file, map.c_str(), "db") != 0) return map + ".db";
    return file;
}

std::string open_status_text(const std::string &map, int status) {
    // A map chowned to the service user that reads it passes that user's
    // checks, but an update by root would then refuse it, or, as a rebuild,
    // give it back to root.
    if (status == QL_SAFE_E_OWNER)
        return std::string(qldb_open_strerror(status)) +
               " (the layout that works: root owns the map, the mail group reads it, mode 0640, and root "
               "updates it with qldb-tool)";
    // An implicit open says the same for a missing file and for one that is
    // no map of either type; the file itself tells them apart.
    if (status == QLDB_ST_NO_SUCH_TYPE) {
        struct stat st;
        if (stat(map_file_name(map).c_str(), &st) != 0 && errno == ENOENT) return qldb_open_strerror(ENOENT);
        return "not a hash or btree map";
    }
    return qldb_open_strerror(status);
}

std::string status_text(int status) {
    return qldb_strerror(status);
}

int MapFile::open(const std::string &name, int mode, int mode_mask, uint64_t sff, const char *type,
                  qldb_open_params *params, int lock) {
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
    int st = qldb_open_locked(&h, name.c_str(), mode, mode_mask, sff, type, &who, params, lock);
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
