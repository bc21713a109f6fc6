/*
 * Turns start-up texts into checked values and changes the process's identity, paths and terminal.
 * The parsers leave *out untouched when they refuse a text. Relative paths have to be made
 * absolute before setup_daemonize, which moves to the root directory. Names are resolved once by
 * setup_find_user, and the resulting service_user serves both the temporary switch in setup_run_as
 * and the final one in setup_drop_privileges.
 */
#define _DEFAULT_SOURCE /* setsid, initgroups, setgroups */

#include "setup.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

static int bounded_number(const char *text, int base, long low, long high, long *out) {
    char *end;
    long v;
    /* strtol reports overflow only through errno and does not reset it on success, so an old value
       would look like a failure. An empty text leaves end at text, and "10s" leaves it at the "s";
       both are refused. */
    errno = 0;
    v = strtol(text, &end, base);
    if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return -1;
    *out = v;
    return 0;
}

int setup_seconds(const char *text, int *out) {
    long v;
    if (bounded_number(text, 10, 1, INT_MAX, &v) != 0) return -1;
    *out = (int)v;
    return 0;
}

int setup_level(const char *text, int *out) {
    long v;
    if (bounded_number(text, 10, 0, INT_MAX, &v) != 0) return -1;
    *out = (int)v;
    return 0;
}

int setup_octal_mode(const char *text, mode_t *out) {
    long v;
    /* Read in base 8 with or without a leading zero: "660" and "0660" both give 0660, while "0680"
       stops at the 8 and is refused. */
    if (bounded_number(text, 8, 0, 07777, &v) != 0) return -1;
    *out = (mode_t)v;
    return 0;
}

static const struct {
    const char *name;
    int facility;
} facilities[] = {
    {"mail", LOG_MAIL},     {"daemon", LOG_DAEMON}, {"user", LOG_USER},     {"local0", LOG_LOCAL0},
    {"local1", LOG_LOCAL1}, {"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3}, {"local4", LOG_LOCAL4},
    {"local5", LOG_LOCAL5}, {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7},
};

int setup_facility(const char *name, int *out) {
    size_t i;
    for (i = 0; i < sizeof facilities / sizeof facilities[0]; i++) {
        if (strcmp(facilities[i].name, name) == 0) {
            *out = facilities[i].facility;
            return 0;
        }
    }
    return -1;
}

int setup_find_user(const char *spec, struct service_user *u, char *why, size_t size) {
    char user[64];
    const char *colon = strchr(spec, ':');
    size_t n = colon != NULL ? (size_t)(colon - spec) : strlen(spec);
    struct passwd *pw;

    /* n counts the part before the colon, so ":mail" gives 0 and is refused; the upper limit
       leaves room for the NUL added below. */
    if (n == 0 || n >= sizeof user) {
        snprintf(why, size, "bad user \"%s\"", spec);
        return -1;
    }
    memcpy(user, spec, n);
    user[n] = '\0';
    errno = 0;
    pw = getpwnam(user);
    if (pw == NULL) {
        snprintf(why, size, "unknown user \"%s\"", user);
        return -1;
    }
    snprintf(u->name, sizeof u->name, "%s", pw->pw_name);
    u->uid = pw->pw_uid;
    u->gid = pw->pw_gid;
    if (colon != NULL) {
        struct group *gr = getgrnam(colon + 1);
        if (gr == NULL || colon[1] == '\0') {
            snprintf(why, size, "unknown group \"%s\"", colon + 1);
            return -1;
        }
        u->gid = gr->gr_gid;
    }
    return 0;
}

int setup_run_as(const struct service_user *u, int (*fn)(void *), void *arg, int *result, char *why,
                 size_t size) {
    gid_t groups[NGROUPS_MAX];
    /* Taken before anything changes, since these are the values the return path restores. */
    int ngroups = getgroups(NGROUPS_MAX, groups);
    uid_t uid = geteuid();
    gid_t gid = getegid();

    /* The effective user changes last: setting the groups needs root, which seteuid gives up. The
       chain stops at the first failure, so errno still belongs to the call that failed. */
    if (ngroups < 0 || initgroups(u->name, u->gid) != 0 || setegid(u->gid) != 0 || seteuid(u->uid) != 0) {
        snprintf(why, size, "cannot act as %s: %s", u->name, strerror(errno));
        (void)seteuid(uid);
        return -1;
    }
    *result = fn(arg);
    /* The reverse order of the switch: root's effective user must be back before the group and the
       supplementary groups may be changed. It can come back because only the effective id was
       given up. */
    if (seteuid(uid) != 0 || setegid(gid) != 0 || setgroups((size_t)ngroups, groups) != 0) {
        snprintf(why, size, "cannot return from acting as %s: %s", u->name, strerror(errno));
        return -1;
    }
    return 0;
}

/*
 * Supplementary groups first (they need root), then the group, then the
 * user. Checked afterwards, since a partial drop would leave a filter that
 * looks unprivileged and is not.
 */
int setup_drop_privileges(const struct service_user *u, char *why, size_t size) {
    if (initgroups(u->name, u->gid) != 0) {
        snprintf(why, size, "cannot set the groups of %s: %s", u->name, strerror(errno));
        return -1;
    }
    if (setgid(u->gid) != 0) {
        snprintf(why, size, "cannot set group %lu: %s", (unsigned long)u->gid, strerror(errno));
        return -1;
    }
    if (setuid(u->uid) != 0) {
        snprintf(why, size, "cannot become user %s: %s", u->name, strerror(errno));
        return -1;
    }
    /* The last test tries to become root again and must fail, which shows that no saved id was
       left behind. It is skipped for uid 0, where it would rightly succeed. */
    if (getuid() != u->uid || geteuid() != u->uid || getgid() != u->gid || getegid() != u->gid ||
        (u->uid != 0 && setuid(0) == 0)) {
        snprintf(why, size, "privileges of %s not fully taken", u->name);
        return -1;
    }
    return 0;
}

int setup_absolute_path(const char *path, char *out, size_t size, char *why, size_t why_size) {
    char cwd[PATH_MAX];
    int n;
    if (path[0] == '/') {
        n = snprintf(out, size, "%s", path);
    } else {
        if (getcwd(cwd, sizeof cwd) == NULL) {
            snprintf(why, why_size, "cannot find the working directory: %s", strerror(errno));
            return -1;
        }
        n = snprintf(out, size, "%s/%s", cwd, path);
    }
    /* snprintf returns the untruncated length without the NUL, so a result equal to size has
       already lost a character. */
    if (n < 0 || (size_t)n >= size) {
        snprintf(why, why_size, "%s: name too long", path);
        return -1;
    }
    return 0;
}

/* The prefixes that name a Unix-domain socket; a text without a colon is a
 * path as well. */
static const char *const local_prefixes[] = {"unix:", "local:"};

int setup_absolute_connspec(const char *spec, char *out, size_t size, char *why, size_t why_size) {
    const char *path = NULL;
    char prefix[8] = "";
    size_t i;
    int n;

    if (strchr(spec, ':') == NULL) path = spec;
    /* With "/srv" as working directory, "unix:run/p.sock" leaves path at "run/p.sock" and becomes
       "unix:/srv/run/p.sock". An "inet:" form matches no prefix, so path stays NULL and the text
       is copied as it is. A new entry in local_prefixes may have at most 7 characters, or prefix
       must grow. */
    for (i = 0; path == NULL && i < sizeof local_prefixes / sizeof local_prefixes[0]; i++) {
        size_t len = strlen(local_prefixes[i]);
        if (strncmp(spec, local_prefixes[i], len) == 0) {
            path = spec + len;
            memcpy(prefix, spec, len);
            prefix[len] = '\0';
        }
    }
    if (path == NULL || path[0] == '/' || path[0] == '\0') {
        n = snprintf(out, size, "%s", spec);
        if (n < 0 || (size_t)n >= size) {
            snprintf(why, why_size, "%s: too long", spec);
            return -1;
        }
        return 0;
    }
    /* size must be larger than the prefix, since the space left is computed unsigned. */
    n = snprintf(out, size, "%s", prefix);
    return setup_absolute_path(path, out + n, size - (size_t)n, why, why_size);
}

int setup_daemonize(int keep_stderr) {
    /* Only the calling thread lives on in the child, so this has to run before any others are
       started. The child is also never a process group leader, which setsid would refuse. */
    pid_t pid = fork();
    int fd;
    if (pid < 0) return -1;
    /* _exit leaves stdio buffers unflushed and exit handlers unrun; the child has its own copy of
       both, and they would otherwise take effect twice. */
    if (pid > 0) _exit(0);
    if (setsid() < 0) return -1;
    if (chdir("/") != 0) return -1;
    fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    dup2(fd, 0);
    dup2(fd, 1);
    if (!keep_stderr) dup2(fd, 2);
    /* If a standard descriptor was closed at the start, open may have returned 0, 1 or 2 itself,
       and closing that would undo the redirection. */
    if (fd > 2) close(fd);
    return 0;
}
