// The safety check of a map file and its re-check once the file is open.
#include <ql/ql.h>
#include <qldb/qldb.h>

extern "C" int qldb_setup_file(const char *name, const char *extension, int mode_mask, uint64_t sff,
                               qldb_user_ident *user, struct stat *st) noexcept {
    char path[QLDB_NAME_BUF];
    if (int status = qldb_add_extension(path, sizeof path, name, extension); status != QLDB_ST_OK)
        return status;
    return safefile(path, user->uid, user->gid, user->user_name, sff, mode_mask, st);
}

extern "C" int qldb_filechanged(const char *name, const char *extension, int fd, struct stat *st) noexcept {
    char path[QLDB_NAME_BUF];
    if (int status = qldb_add_extension(path, sizeof path, name, extension); status != QLDB_ST_OK)
        return status;
    return filechanged(path, fd, st);
}
