// Safety-checked file access: placeholder until the checks land.
#include <ql/ql.h>

int safefile(const char *, uid_t, gid_t, const char *, uint64_t, int, struct stat *) {
    return ENOSYS;
}
int safeopen(const char *, int, mode_t, uint64_t) {
    errno = ENOSYS;
    return -1;
}
int filechanged(const char *, int, struct stat *) {
    return ENOSYS;
}
