#define _DEFAULT_SOURCE /* lstat, pwrite, ftruncate */

#include "pidfile.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* What an open refused for these reasons found at the path. */
static const struct {
    int error;
    const char *text;
} refusals[] = {
    {ELOOP, "is a symbolic link"},
    {ENXIO, "is a FIFO or a socket, not a regular file"},
    {EISDIR, "is a directory"},
};

static void open_failed(const char *path, int error, char *why, size_t size) {
    size_t i;
    for (i = 0; i < sizeof refusals / sizeof refusals[0]; i++) {
        if (refusals[i].error == error) {
            snprintf(why, size, "pid file %s %s", path, refusals[i].text);
            return;
        }
    }
    snprintf(why, size, "cannot open pid file %s: %s", path, strerror(error));
}

/* Why the file behind fd is no pid file of ours, or NULL when it is. */
static const char *refused(const struct stat *st, char *buf, size_t size) {
    if (!S_ISREG(st->st_mode)) return "is not a regular file";
    if (st->st_uid != geteuid()) {
        const struct passwd *pw = getpwuid(st->st_uid);
        snprintf(buf, size, "is owned by %s (uid %lu), not by the user starting the filter",
                 pw != NULL ? pw->pw_name : "another user", (unsigned long)st->st_uid);
        return buf;
    }
    if (st->st_nlink != 1) return "has other hard links";
    return NULL;
}

int pidfile_open(struct pidfile *pf, const char *path, char *why, size_t size) {
    enum { FLAGS = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC };
    char buf[160];
    struct stat st;
    const char *no;
    int attempt;

    if ((size_t)snprintf(pf->path, sizeof pf->path, "%s", path) >= sizeof pf->path) {
        snprintf(why, size, "pid file name too long: %s", path);
        return -1;
    }
    /* Create it, or open the one there: telling the two apart says whether
     * a failed start removes it. A name that vanishes in between is tried
     * again. */
    pf->fd = -1;
    pf->written = 0;
    for (attempt = 0; attempt < 3 && pf->fd < 0; attempt++) {
        pf->fd = open(path, FLAGS | O_CREAT | O_EXCL, 0644);
        pf->created = pf->fd >= 0;
        if (pf->fd < 0 && errno == EEXIST) pf->fd = open(path, FLAGS);
        if (pf->fd < 0 && errno != ENOENT) break;
    }
    if (pf->fd < 0) {
        open_failed(path, errno, why, size);
        return -1;
    }
    if (fstat(pf->fd, &st) != 0) {
        snprintf(why, size, "cannot check pid file %s: %s", path, strerror(errno));
        (void)pidfile_release(pf, buf, sizeof buf);
        return -1;
    }
    if ((no = refused(&st, buf, sizeof buf)) != NULL) {
        snprintf(why, size, "pid file %s %s", path, no);
        (void)pidfile_release(pf, buf, sizeof buf);
        return -1;
    }
    return 0;
}

int pidfile_write(struct pidfile *pf, pid_t pid, char *why, size_t size) {
    char line[32];
    int n = snprintf(line, sizeof line, "%ld\n", (long)pid);
    pf->written = 1; /* even in part */
    if (ftruncate(pf->fd, 0) != 0 || pwrite(pf->fd, line, (size_t)n, 0) != n) {
        snprintf(why, size, "cannot write pid file %s: %s", pf->path, strerror(errno));
        return -1;
    }
    return 0;
}

/* 1 when the path still leads to the file that is open. */
static int still_ours(const struct pidfile *pf) {
    struct stat open_st, path_st;
    return fstat(pf->fd, &open_st) == 0 && lstat(pf->path, &path_st) == 0 &&
           open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

int pidfile_release(struct pidfile *pf, char *why, size_t size) {
    int result = 0;
    if (pf->fd < 0) return 0;
    if (!pf->created && !pf->written) {
        /* found and never written: left as it was */
    } else if (!still_ours(pf)) {
        snprintf(why, size, "pid file %s was replaced; left alone", pf->path);
        result = -1;
    } else if (unlink(pf->path) != 0) {
        snprintf(why, size, "cannot remove pid file %s: %s; emptied instead", pf->path, strerror(errno));
        (void)ftruncate(pf->fd, 0);
        result = -1;
    }
    close(pf->fd);
    pf->fd = -1;
    return result;
}
