/*
 * vantle-policy: a recipient policy filter.
 *
 * Each recipient is looked up in a hash map of blocked addresses and domains
 * (made with qldb-tool): first the whole address, then its domain, then each
 * parent domain. A listed recipient is rejected with "550 5.7.1" and the
 * map's value as the reason; the others are counted. At the end of each
 * message the filter adds a header saying what it did, and logs one line.
 *
 * The map is reopened as soon as its file changes, so a new list takes
 * effect without a restart. One handle serves every connection, guarded by a
 * mutex, since a handle is used by one thread at a time.
 *
 *   vantle-policy -p unix:/run/vantle-policy/policy.sock -m /etc/mail/blocked
 *                 [-u USER[:GROUP]] [-M MODE] [-P PIDFILE] [-l FACILITY]
 *                 [-t SECONDS] [-d LEVEL] [-f]
 *
 * Started as root it opens its socket, gives it mode MODE and the group of
 * -u, then drops to USER before it reads the map, so that a map the service
 * user cannot read stops it at once.
 *
 * Built with: cc policy_filter.c $(pkg-config --cflags --libs vantle qldb)
 */
#define _DEFAULT_SOURCE /* LOG_PERROR, setsid */

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <netinet/in.h>
#include <pthread.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <qldb/qldb.h>
#include <vantle/vantle.h>

#define FILTER_NAME "vantle-policy"
#define HEADER_NAME "X-Policy-Check"

/* Longest address or domain looked up; longer recipients are not listed. */
#define KEY_MAX 320
/* Longest reason taken from the map into a reply text. */
#define REASON_MAX 200

/* ------------------------------------------------------------------------ */
/* The block map                                                            */
/* ------------------------------------------------------------------------ */

static struct {
    pthread_mutex_t lock;
    char name[PATH_MAX];      /* map name, without ".db" */
    char file[QLDB_NAME_BUF]; /* the file itself */
    qldb_handle *db;          /* NULL until opened, and after a failed reopen */
    struct stat opened;       /* the file db was opened on */
} blockmap = {PTHREAD_MUTEX_INITIALIZER, {0}, {0}, NULL, {0}};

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
    who.uid = getuid();
    who.gid = getgid();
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

/* 1 when the file under the map's name is not the one that is open. */
static int map_changed_locked(void) {
    struct stat now;
    if (stat(blockmap.file, &now) != 0) return 0; /* gone: keep serving the last list */
    return !same_file(&now, &blockmap.opened);
}

/*
 * Looks key up. Returns 1 and copies the value (cut to fit) when found,
 * 0 when not, -1 when the map cannot be read.
 */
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
                syslog(LOG_ERR, "cannot open map %s: %s", blockmap.file, qldb_open_strerror(st));
                break;
            }
            syslog(LOG_INFO, "map %s loaded", blockmap.file);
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
            syslog(LOG_ERR, "map %s: lookup failed: %s", blockmap.file, qldb_strerror(st));
        }
        qldb_unlock_map(blockmap.db);
    }
    pthread_mutex_unlock(&blockmap.lock);
    return result;
}

/*
 * Looks a recipient up as "user@domain", then "domain", then each parent
 * domain. Returns as map_lookup.
 */
static int recipient_blocked(const char *rcpt, char *reason, size_t size) {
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

/* ------------------------------------------------------------------------ */
/* Per-connection record                                                    */
/* ------------------------------------------------------------------------ */

struct conn {
    char client[256];
    char sender[256];
    unsigned accepted;
    unsigned rejected;
    int in_message;
};

/* The connection's record, made on first use. */
static struct conn *conn_of(filter_ctx *ctx) {
    struct conn *c = qlfi_getpriv(ctx);
    if (c == NULL && (c = calloc(1, sizeof *c)) != NULL) {
        strcpy(c->client, "unknown");
        if (qlfi_setpriv(ctx, c) != 0) {
            free(c);
            c = NULL;
        }
    }
    return c;
}

static void copy_text(char *dst, size_t size, const char *src) {
    snprintf(dst, size, "%s", src != NULL ? src : "");
}

/* The one log line of a message, written when the message ends. */
static void log_message(filter_ctx *ctx, struct conn *c, const char *end) {
    const char *id = qlfi_getsymval(ctx, "i");
    syslog(LOG_INFO, "%s: from=%s client=%s accepted=%u rejected=%u end=%s", id != NULL ? id : "-",
           c->sender[0] != '\0' ? c->sender : "<>", c->client, c->accepted, c->rejected, end);
    c->in_message = 0;
    c->accepted = c->rejected = 0;
    c->sender[0] = '\0';
}

/* ------------------------------------------------------------------------ */
/* Callbacks                                                                */
/* ------------------------------------------------------------------------ */

/* "host [address]" for an IPv4 or IPv6 client, the host name alone else. */
static int on_connect(filter_ctx *ctx, char *hostname, struct sockaddr *addr) {
    struct conn *c = conn_of(ctx);
    char ip[INET6_ADDRSTRLEN] = "";
    if (c == NULL) return R_TEMPFAIL;
    if (addr != NULL && addr->sa_family == AF_INET)
        inet_ntop(AF_INET, &((struct sockaddr_in *)(void *)addr)->sin_addr, ip, sizeof ip);
    else if (addr != NULL && addr->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &((struct sockaddr_in6 *)(void *)addr)->sin6_addr, ip, sizeof ip);
    if (ip[0] != '\0')
        snprintf(c->client, sizeof c->client, "%s [%s]", hostname != NULL ? hostname : "", ip);
    else
        copy_text(c->client, sizeof c->client, hostname);
    return R_CONTINUE;
}

static int on_sender(filter_ctx *ctx, char **argv) {
    struct conn *c = conn_of(ctx);
    if (c == NULL) return R_TEMPFAIL;
    if (c->in_message) log_message(ctx, c, "unfinished");
    copy_text(c->sender, sizeof c->sender, argv[0]);
    c->in_message = 1;
    return R_CONTINUE;
}

static int on_rcpt(filter_ctx *ctx, char **argv) {
    char reason[REASON_MAX + 1], text[REASON_MAX + KEY_MAX + 64], *p;
    struct conn *c = conn_of(ctx);
    int blocked;

    if (c == NULL) return R_TEMPFAIL;
    blocked = recipient_blocked(argv[0], reason, sizeof reason);
    if (blocked < 0) {
        (void)qlfi_setreply(ctx, "451", "4.3.0", "Recipient policy unavailable, try again later");
        return R_TEMPFAIL;
    }
    if (blocked == 0) {
        c->accepted++;
        return R_CONTINUE;
    }
    /* The reason is the map's text: keep it to one printable line. */
    for (p = reason; *p != '\0'; p++)
        if (!isprint((unsigned char)*p)) *p = ' ';
    snprintf(text, sizeof text, "Recipient %s blocked by policy%s%s", argv[0], reason[0] != '\0' ? ": " : "",
             reason);
    if (qlfi_setreply(ctx, "550", "5.7.1", text) != 0)
        (void)qlfi_setreply(ctx, "550", "5.7.1", "Recipient blocked by policy");
    c->rejected++;
    return R_REJECT;
}

static int on_eom(filter_ctx *ctx) {
    char value[128];
    struct conn *c = conn_of(ctx);

    if (c == NULL) return R_CONTINUE;
    snprintf(value, sizeof value, FILTER_NAME "; accepted=%u; rejected=%u", c->accepted, c->rejected);
    if (qlfi_addheader(ctx, HEADER_NAME, value) != 0) syslog(LOG_ERR, "cannot add header %s", HEADER_NAME);
    log_message(ctx, c, "eom");
    return R_CONTINUE;
}

static int on_abort(filter_ctx *ctx) {
    struct conn *c = qlfi_getpriv(ctx);
    if (c != NULL && c->in_message) log_message(ctx, c, "abort");
    return R_CONTINUE;
}

static int on_close(filter_ctx *ctx) {
    struct conn *c = qlfi_getpriv(ctx);
    if (c != NULL) {
        if (c->in_message) log_message(ctx, c, "close");
        free(c);
        (void)qlfi_setpriv(ctx, NULL);
    }
    return R_CONTINUE;
}

/* ------------------------------------------------------------------------ */
/* Start-up                                                                 */
/* ------------------------------------------------------------------------ */

/* On standard output with status 0 when asked for (-h, --help), on standard
 * error with EX_USAGE after a mistake. */
static int usage_to(FILE *out) {
    fprintf(out, "usage: " FILTER_NAME
                 " -p CONNSPEC -m MAP [-u USER[:GROUP]] [-M MODE] [-P PIDFILE] [-l FACILITY]\n"
                 "                     [-t SECONDS] [-d LEVEL] [-f]\n"
                 "  -p  socket to listen on: unix:PATH, inet:PORT@HOST, inet6:PORT@HOST\n"
                 "  -m  hash map of blocked addresses and domains, without \".db\"\n"
                 "  -u  user (and group) to run as once the socket is open; needed when started as root\n"
                 "  -M  mode of a unix socket file, octal (e.g. 0660); its group is the one of -u\n"
                 "  -P  file to write the process ID to\n"
                 "  -l  syslog facility: mail (default), daemon, user, local0 ... local7\n"
                 "  -t  seconds each read or write with the mail server may take (default 7210)\n"
                 "  -d  debug level of the library's trace on standard output (default 0)\n"
                 "  -f  stay in the foreground and copy log lines to standard error\n"
                 "  -h  print this help and exit (also --help)\n");
    return out == stdout ? 0 : 64;
}

static int usage(void) {
    return usage_to(stderr);
}

/* True when -h or --help is among the arguments (up to a "--"). */
static int wants_help(int argc, char *argv[]) {
    int i;
    for (i = 1; i < argc && strcmp(argv[i], "--") != 0; i++)
        if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) return 1;
    return 0;
}

/* ------------------------------------------------------------------------ */
/* Deployment: facility, service user, pid file                             */
/* ------------------------------------------------------------------------ */

static const struct {
    const char *name;
    int facility;
} facilities[] = {
    {"mail", LOG_MAIL},     {"daemon", LOG_DAEMON}, {"user", LOG_USER},     {"local0", LOG_LOCAL0},
    {"local1", LOG_LOCAL1}, {"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3}, {"local4", LOG_LOCAL4},
    {"local5", LOG_LOCAL5}, {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7},
};

static int facility_of(const char *name, int *out) {
    size_t i;
    for (i = 0; i < sizeof facilities / sizeof facilities[0]; i++) {
        if (strcmp(facilities[i].name, name) == 0) {
            *out = facilities[i].facility;
            return 0;
        }
    }
    return -1;
}

static int octal_mode(const char *text, mode_t *out) {
    char *end;
    long v;
    errno = 0;
    v = strtol(text, &end, 8);
    if (errno != 0 || end == text || *end != '\0' || v < 0 || v > 07777) return -1;
    *out = (mode_t)v;
    return 0;
}

struct service_user {
    char name[64];
    uid_t uid;
    gid_t gid;
};

/*
 * Looks up "USER" or "USER:GROUP" (names or numbers of existing entries).
 * Without GROUP the user's own group. Returns 0, or -1 with a message in why.
 */
static int find_user(const char *spec, struct service_user *u, char *why, size_t size) {
    char user[64];
    const char *colon = strchr(spec, ':');
    size_t n = colon != NULL ? (size_t)(colon - spec) : strlen(spec);
    struct passwd *pw;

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

/*
 * Becomes the service user for good: supplementary groups first (they need
 * root), then the group, then the user. Checked afterwards, since a partial
 * drop would leave a filter that looks unprivileged and is not.
 */
static int drop_privileges(const struct service_user *u, char *why, size_t size) {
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
    if (getuid() != u->uid || geteuid() != u->uid || getgid() != u->gid || getegid() != u->gid ||
        (u->uid != 0 && setuid(0) == 0)) {
        snprintf(why, size, "privileges of %s not fully taken", u->name);
        return -1;
    }
    return 0;
}

static int number(const char *text, int *out) {
    char *end;
    long v;
    errno = 0;
    v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 0 || v > INT_MAX) return -1;
    *out = (int)v;
    return 0;
}

/* Detaches from the terminal; the parent exits once the child runs. */
static int daemonize(void) {
    pid_t pid = fork();
    int fd;
    if (pid < 0) return -1;
    if (pid > 0) _exit(0);
    if (setsid() < 0) return -1;
    if (chdir("/") != 0) return -1;
    fd = open("/dev/null", O_RDWR);
    if (fd < 0) return -1;
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    if (fd > 2) close(fd);
    return 0;
}

/* A start-up failure: one line, to syslog and (through LOG_PERROR, which
 * start-up uses) to whoever started the filter. */
#define START_FAILED(...)             \
    do {                              \
        syslog(LOG_ERR, __VA_ARGS__); \
        return 1;                     \
    } while (0)

int main(int argc, char *argv[]) {
    filter_desc desc;
    const char *conn = NULL, *map = NULL, *user = NULL, *pidfile = NULL;
    int c, timeout = -1, level = 0, foreground = 0, st, facility = LOG_MAIL, have_mode = 0, pid_fd = -1;
    mode_t mode = 0;
    struct service_user su;
    char why[256];

    if (wants_help(argc, argv)) return usage_to(stdout);
    while ((c = getopt(argc, argv, "p:m:t:d:fu:M:P:l:")) != -1) {
        switch (c) {
            case 'p':
                conn = optarg;
                break;
            case 'm':
                map = optarg;
                break;
            case 't':
                if (number(optarg, &timeout) != 0 || timeout == 0) return usage();
                break;
            case 'd':
                if (number(optarg, &level) != 0) return usage();
                break;
            case 'f':
                foreground = 1;
                break;
            case 'u':
                user = optarg;
                break;
            case 'M':
                if (octal_mode(optarg, &mode) != 0) return usage();
                have_mode = 1;
                break;
            case 'P':
                pidfile = optarg;
                break;
            case 'l':
                if (facility_of(optarg, &facility) != 0) return usage();
                break;
            default:
                return usage();
        }
    }
    if (conn == NULL || map == NULL || optind != argc) return usage();

    /* Until it runs, every line also goes to standard error: a filter that
     * cannot start says why to whoever started it. */
    openlog(FILTER_NAME, LOG_PID | LOG_PERROR, facility);

    if (user != NULL && find_user(user, &su, why, sizeof why) != 0) START_FAILED("cannot start: %s", why);
    if (geteuid() == 0 && user == NULL)
        START_FAILED(
            "cannot start: refusing to run as root; name the service user with -u USER[:GROUP] "
            "(or -u root to run as root anyway)");
    if (user != NULL && geteuid() != 0 && su.uid != geteuid())
        START_FAILED("cannot start: -u %s needs root", user);

    /* The daemon leaves its working directory: make the map name absolute. */
    if (map[0] == '/') {
        st = snprintf(blockmap.name, sizeof blockmap.name, "%s", map);
    } else {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == NULL)
            START_FAILED("cannot start: cannot find the working directory: %s", strerror(errno));
        st = snprintf(blockmap.name, sizeof blockmap.name, "%s/%s", cwd, map);
    }
    if (st < 0 || (size_t)st >= sizeof blockmap.name ||
        qldb_add_extension(blockmap.file, sizeof blockmap.file, blockmap.name, "db") != 0)
        START_FAILED("cannot start: map name too long: %s", map);

    memset(&desc, 0, sizeof desc);
    desc.xxfi_name = FILTER_NAME;
    desc.xxfi_version = QLFI_VERSION;
    desc.xxfi_flags = QLFI_ADDHDRS;
    desc.xxfi_connect = on_connect;
    desc.xxfi_sender = on_sender;
    desc.xxfi_rcpt = on_rcpt;
    desc.xxfi_eom = on_eom;
    desc.xxfi_abort = on_abort;
    desc.xxfi_close = on_close;

    if (qlfi_register(&desc) != 0 || qlfi_setconn(conn) != 0)
        START_FAILED("cannot start: cannot register the filter");
    if (timeout > 0) (void)qlfi_settimeout(timeout);
    (void)qlfi_setdbg(level);
    if (have_mode && qlfi_setsockmode(mode, user != NULL ? su.gid : (gid_t)-1) != 0)
        START_FAILED("cannot start: bad socket mode %04o", (unsigned)mode);
    /* The socket first, as root where the path needs it; the library has
     * logged the reason of a failure (another filter listens, a bad
     * specification ...). */
    if (qlfi_opensocket(1) != 0) return 1;
    /* Opened while still privileged: pid files live in root's directories. */
    if (pidfile != NULL &&
        (pid_fd = open(pidfile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644)) < 0)
        START_FAILED("cannot start: cannot write pid file %s: %s", pidfile, strerror(errno));
    if (user != NULL && drop_privileges(&su, why, sizeof why) != 0) START_FAILED("cannot start: %s", why);

    /* A list that cannot be read at start is a set-up error, not something
     * to find out from the first recipient; read as the service user. */
    st = map_open_locked();
    if (st != 0) START_FAILED("cannot start: cannot open map %s: %s", blockmap.file, qldb_open_strerror(st));

    if (!foreground && daemonize() != 0) START_FAILED("cannot start: cannot detach: %s", strerror(errno));
    if (!foreground) {
        closelog();
        openlog(FILTER_NAME, LOG_PID, facility);
    }
    if (pid_fd >= 0) {
        char line[32];
        int n = snprintf(line, sizeof line, "%ld\n", (long)getpid());
        if (write(pid_fd, line, (size_t)n) != n) syslog(LOG_ERR, "cannot write pid file %s", pidfile);
        close(pid_fd);
    }
    syslog(LOG_INFO, "listening on %s, map %s", conn, blockmap.file);
    st = qlfi_main();
    map_close_locked();
    /* Unprivileged by now, the filter may be unable to remove it; a stale
     * pid file names a process that is gone, which is harmless. */
    if (pidfile != NULL) (void)unlink(pidfile);
    syslog(LOG_INFO, "stopped");
    closelog();
    return st == 0 ? 0 : 1;
}
