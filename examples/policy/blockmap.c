#define _DEFAULT_SOURCE /* st_mtim, st_ctim */

#include "blockmap.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pthread.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <qldb/qldb.h>

#include "log.h"

/* Longest address or domain looked up; longer recipients are not listed. */
#define KEY_MAX 320

/* The map is reopened as soon as its file changes, so a new list takes
 * effect without a restart. One handle serves every connection, guarded by a
 * mutex, since a handle is used by one thread at a time. */
static struct {
    pthread_mutex_t lock;
    char name[PATH_MAX];      /* map name, without ".db" */
    char file[QLDB_NAME_BUF]; /* the file itself */
    qldb_handle *db;          /* NULL until opened, and after a failed reopen */
    struct stat opened;       /* the file db was opened on */
} blockmap = {PTHREAD_MUTEX_INITIALIZER, {0}, {0}, NULL, {0}};

int blockmap_name(const char *map, char *why, size_t size) {
    int n;
    /* The daemon leaves its working directory: make the name absolute. */
    if (map[0] == '/') {
        n = snprintf(blockmap.name, sizeof blockmap.name, "%s", map);
    } else {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == NULL) {
            snprintf(why, size, "cannot find the working directory: %s", strerror(errno));
            return -1;
        }
        n = snprintf(blockmap.name, sizeof blockmap.name, "%s/%s", cwd, map);
    }
    if (n < 0 || (size_t)n >= sizeof blockmap.name ||
        qldb_add_extension(blockmap.file, sizeof blockmap.file, blockmap.name, "db") != 0) {
        snprintf(why, size, "-m %s: map name too long", map);
        return -1;
    }
    return 0;
}

const char *blockmap_file(void) {
    return blockmap.file;
}

static int same_file(const struct stat *a, const struct stat *b) {
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino && a->st_size == b->st_size &&
           a->st_mtim.tv_sec == b->st_mtim.tv_sec && a->st_mtim.tv_nsec == b->st_mtim.tv_nsec &&
           a->st_ctim.tv_sec == b->st_ctim.tv_sec && a->st_ctim.tv_nsec == b->st_ctim.tv_nsec;
}

static void map_close_locked(void) {
    if (blockmap.db != NULL) {
        blockmap.db->close(blockmap.db);
        qldb_free_database(blockmap.db);
        blockmap.db = NULL;
    }
}

/* Opens the map afresh; 0 or a libqldb status. The open reads the map under
 * a shared lock, which is let go at once: no lock is held between lookups. */
static int map_open_locked(void) {
    qldb_user_ident who;
    qldb_handle *h = NULL;
    int fd = -1, st;

    map_close_locked();
    memset(&who, 0, sizeof who);
    /* Effective ids: the first open may run as the service user for a moment
     * while the real ids are still root's. */
    who.uid = geteuid();
    who.gid = getegid();
    st = qldb_open_locked(&h, blockmap.name, O_RDONLY, S_IRUSR, 0, "hash", &who, NULL, LOCK_SH);
    if (st != 0) return st;
    /* Remember the file that is actually open, as it was while the handle
     * read it: a replacement or a change made since is noticed next time. */
    st = h->fd(h, &fd);
    if (st == 0 && fstat(fd, &blockmap.opened) != 0) st = errno;
    if (st == 0) st = qldb_unlock_map(h);
    if (st != 0) {
        h->close(h);
        qldb_free_database(h);
        return st;
    }
    blockmap.db = h;
    return 0;
}

int blockmap_open(void) {
    int st;
    pthread_mutex_lock(&blockmap.lock);
    st = map_open_locked();
    pthread_mutex_unlock(&blockmap.lock);
    return st;
}

void blockmap_close(void) {
    pthread_mutex_lock(&blockmap.lock);
    map_close_locked();
    pthread_mutex_unlock(&blockmap.lock);
}

int blockmap_check_owner(int root_updates, gid_t filter_group, char *why, size_t size) {
    struct stat file;
    const struct stat *st = &file;
    const struct group *gr;
    char problem[160], group[64];

    /* A map that is not there is left to the open to report. */
    if (stat(blockmap.file, &file) != 0) return 0;
    if ((st->st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        snprintf(problem, sizeof problem, "is writable by group or others (mode %04o)",
                 (unsigned)(st->st_mode & 07777));
    } else if (root_updates && st->st_uid != 0) {
        const struct passwd *pw = getpwuid(st->st_uid);
        snprintf(problem, sizeof problem,
                 "is owned by %s, not root, so root's qldb-tool would refuse to update it",
                 pw != NULL ? pw->pw_name : "another user");
    } else {
        return 0;
    }
    gr = getgrgid(filter_group);
    if (gr != NULL)
        snprintf(group, sizeof group, "%s", gr->gr_name);
    else
        snprintf(group, sizeof group, "%lu", (unsigned long)filter_group);
    snprintf(why, size,
             "map %s %s; make root its owner and let the filter's group read it: chown root:%s %s && chmod "
             "0640 %s, "
             "and update it as root with qldb-tool",
             blockmap.file, problem, group, blockmap.file, blockmap.file);
    return -1;
}

/* 1 when the file under the map's name is not the one that is open. */
static int map_changed_locked(void) {
    struct stat now;
    if (stat(blockmap.file, &now) != 0) return 0; /* gone: keep serving the last list */
    return !same_file(&now, &blockmap.opened);
}

/* Looks key up: as blockmap_recipient. */
static int map_lookup(const char *key, char *value, size_t size) {
    int result = -1, attempt;

    pthread_mutex_lock(&blockmap.lock);
    /* A writer that appends in place holds an exclusive lock while it works;
     * a change seen only once the shared lock is granted means the cache of
     * the open handle is stale, so open again and retry. */
    for (attempt = 0; attempt < 3 && result == -1; attempt++) {
        qldb_datum k, v;
        int st;

        if (blockmap.db == NULL || map_changed_locked()) {
            st = map_open_locked();
            if (st != 0) {
                policy_log(LOG_ERR, "cannot open map %s: %s", blockmap.file, qldb_open_strerror(st));
                break;
            }
            policy_log(LOG_INFO, "map %s loaded", blockmap.file);
        }
        if (qldb_lock_map(blockmap.db, LOCK_SH) != 0) break;
        if (map_changed_locked()) {
            qldb_unlock_map(blockmap.db);
            map_close_locked();
            continue;
        }
        k.data = (void *)key;
        k.size = strlen(key);
        st = blockmap.db->get(blockmap.db, &k, &v, 0);
        if (st == 0) {
            size_t n = v.size < size - 1 ? (size_t)v.size : size - 1;
            memcpy(value, v.data, n);
            value[n] = '\0';
            result = 1;
        } else if (st == QLDB_ST_NOT_FOUND) {
            result = 0;
        } else {
            policy_log(LOG_ERR, "map %s: lookup failed: %s", blockmap.file, qldb_strerror(st));
        }
        qldb_unlock_map(blockmap.db);
    }
    pthread_mutex_unlock(&blockmap.lock);
    return result;
}

int blockmap_recipient(const char *rcpt, char *reason, size_t size) {
    char key[KEY_MAX + 1];
    const char *p, *at;
    size_t n = 0;
    int r;

    /* The address without its angle brackets, in lower case. */
    for (p = rcpt; *p == '<' || isspace((unsigned char)*p); p++) continue;
    for (; *p != '\0' && *p != '>'; p++) {
        if (n == KEY_MAX) return 0;
        key[n++] = (char)tolower((unsigned char)*p);
    }
    key[n] = '\0';
    if (n == 0) return 0;

    if ((r = map_lookup(key, reason, size)) != 0) return r;
    at = strrchr(key, '@');
    for (p = at != NULL ? at + 1 : NULL; p != NULL && *p != '\0';) {
        if ((r = map_lookup(p, reason, size)) != 0) return r;
        p = strchr(p, '.');
        if (p != NULL) p++;
    }
    return 0;
}
