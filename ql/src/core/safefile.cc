// safefile: decides whether a path may be trusted before it is opened. The
// map layer feeds the result to safeopen and ties the two together with
// filechanged, so this check only has to be right about the file as it is now.
#include <grp.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <ql/ql.h>
#include <ql_internal/owners.h>

#include "safe_checks.h"

namespace {

// The directory that holds (or would hold) the last component of path.
// Returns 0 or ENAMETOOLONG.
[[nodiscard]] int holding_directory(const char *path, char (&dir)[PATH_MAX]) {
    const char *slash = strrchr(path, '/');
    if (slash == nullptr) {
        dir[0] = '.';
        dir[1] = '\0';
        return 0;
    }
    // Collapse a run of slashes before the last component ("a//b" -> "a").
    while (slash > path && slash[-1] == '/') --slash;
    size_t len = slash == path ? 1 : static_cast<size_t>(slash - path);
    if (len >= sizeof dir) return ENAMETOOLONG;
    memcpy(dir, path, len);
    dir[len] = '\0';
    return 0;
}

// A directory where others may write can have its entries replaced under
// us, unless the sticky bit keeps them from removing files they do not own.
// With check_mode false only its existence as a directory is asked for.
[[nodiscard]] int check_directory(const char *path, bool check_mode = true) {
    char dir[PATH_MAX];
    if (int rc = holding_directory(path, dir); rc != 0) return rc;
    struct stat st;
    if (stat(dir, &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    if (check_mode && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
        return QL_SAFE_E_DIR;
    return 0;
}

// For a followed link both the link's directory and the target's matter:
// either one could be used to put another file in place.
[[nodiscard]] int check_target_directory(const char *path) {
    ql::MallocPtr<char> resolved(realpath(path, nullptr));
    if (!resolved) return errno;
    return check_directory(resolved.get());
}

[[nodiscard]] bool user_in_group(gid_t file_gid, gid_t gid, const char *user) {
    if (file_gid == gid) return true;
    if (user == nullptr || *user == '\0') return false;
    int count = 64;
    for (int attempt = 0; attempt < 4; ++attempt) {
        ql::MallocPtr<gid_t> groups(static_cast<gid_t *>(malloc(sizeof(gid_t) * count)));
        if (!groups) return false;
        int n = count;
        if (getgrouplist(user, gid, groups.get(), &n) >= 0) {
            for (int i = 0; i < n; ++i)
                if (groups.get()[i] == file_gid) return true;
            return false;
        }
        // The list did not fit; n now holds the size it needs.
        count = n > count ? n : count * 2;
    }
    return false;
}

// Whether uid/gid (and user's other groups) get the access asked for, read
// from the permission bits the way the kernel reads them: the first class
// that applies (owner, group, others) decides.
[[nodiscard]] bool access_granted(const struct stat &st, uid_t uid, gid_t gid, const char *user, int mode) {
    if (uid == 0) return true;
    mode_t need = ((mode & S_IRUSR) ? 4 : 0) | ((mode & S_IWUSR) ? 2 : 0);
    if (need == 0) return true;
    mode_t bits;
    if (st.st_uid == uid)
        bits = (st.st_mode >> 6) & 7;
    else if (user_in_group(st.st_gid, gid, user))
        bits = (st.st_mode >> 3) & 7;
    else
        bits = st.st_mode & 7;
    return (bits & need) == need;
}

// A missing file may be created only in a directory that exists and cannot
// be tampered with by others.
[[nodiscard]] int check_creatable(const char *path, uint64_t flags, struct stat *st) {
    if (int rc = check_directory(path, !(flags & QL_SAFE_UNSAFE_DIR)); rc != 0) return rc;
    memset(st, 0, sizeof *st);
    st->st_mode = QL_SAFE_CREATE_MARKER;
    return 0;
}

}  // namespace

int safefile(const char *path, uid_t uid, gid_t gid, const char *user, uint64_t flags, int mode,
             struct stat *st) {
    if (path == nullptr || st == nullptr) return EFAULT;
    struct stat lst;
    if (lstat(path, &lst) != 0) {
        int err = errno;
        if (err == ENOENT && (flags & QL_SAFE_CREATE)) return check_creatable(path, flags, st);
        return err;
    }
    bool is_link = S_ISLNK(lst.st_mode);
    if (is_link) {
        if (!(flags & QL_SAFE_ALLOW_LINK)) return QL_SAFE_E_LINK;
        if (stat(path, &lst) != 0) {
            int err = errno;
            // Creating through a dangling link would put the file wherever
            // the link points; that is never what the caller checked.
            if (err == ENOENT && (flags & QL_SAFE_CREATE)) return QL_SAFE_E_LINK;
            return err;
        }
    }
    *st = lst;
    if (!S_ISREG(lst.st_mode)) return QL_SAFE_E_NOTREG;
    if (!(flags & QL_SAFE_ANY_OWNER) && lst.st_uid != uid && lst.st_uid != 0) return QL_SAFE_E_OWNER;
    if (int rc = ql::safe::check_file_kind(lst, flags); rc != 0) return rc;
    if (!(flags & QL_SAFE_UNSAFE_DIR)) {
        if (int rc = check_directory(path); rc != 0) return rc;
        if (is_link) {
            if (int rc = check_target_directory(path); rc != 0) return rc;
        }
    }
    if (!access_granted(lst, uid, gid, user, mode)) return EACCES;
    return 0;
}
