/*
 * vantle-policy: a recipient policy filter.
 *
 * Each recipient is looked up in a hash map of blocked addresses and domains
 * (made with qldb-tool): first the whole address, then its domain, then each
 * parent domain. A listed recipient is rejected with "550 5.7.1" and the
 * map's value as the reason; the others are counted. At the end of each
 * message the filter adds a header saying what it did, and logs one line.
 *
 *   vantle-policy -p unix:/run/vantle-policy/policy.sock -m /etc/mail/blocked
 *                 [-u USER[:GROUP]] [-M MODE] [-P PIDFILE] [-l FACILITY]
 *                 [-L syslog|stderr] [-t SECONDS] [-d LEVEL] [-f]
 *
 * Started as root it reads the map as USER, opens its socket, gives it mode
 * MODE and the group of -u, then drops to USER for good. Started by a
 * service manager that hands it the socket, it needs no root at all.
 *
 * Built with:
 *   cc policy_filter.c policy/[a-z]*.c $(pkg-config --cflags --libs vantle qldb)
 */
#define _DEFAULT_SOURCE /* the POSIX and BSD calls of the headers below */

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <qldb/qldb.h>
#include <vantle/vantle.h>

#include "policy/blockmap.h"
#include "policy/log.h"
#include "policy/pidfile.h"
#include "policy/setup.h"

#define FILTER_NAME "vantle-policy"
#define HEADER_NAME "X-Policy-Check"

/* Longest address or domain in a reply text. */
#define KEY_MAX 320
/* Longest reason taken from the map into a reply text. */
#define REASON_MAX 200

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

/* The one log line of a message, written when the message ends. Every text
 * in it came from the peer: escaped, so that it stays one line. */
static void log_message(filter_ctx *ctx, struct conn *c, const char *end) {
    const char *id = qlfi_getsymval(ctx, "i");
    char id_text[4 * 64], sender[4 * sizeof c->sender], client[4 * sizeof c->client];
    policy_log(LOG_INFO, "%s: from=%s client=%s accepted=%u rejected=%u end=%s",
               policy_log_escape(id_text, sizeof id_text, id != NULL ? id : "-"),
               policy_log_escape(sender, sizeof sender, c->sender[0] != '\0' ? c->sender : "<>"),
               policy_log_escape(client, sizeof client, c->client), c->accepted, c->rejected, end);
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
    blocked = blockmap_recipient(argv[0], reason, sizeof reason);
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
    if (qlfi_addheader(ctx, HEADER_NAME, value) != 0)
        policy_log(LOG_ERR, "cannot add header %s", HEADER_NAME);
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
                 "                     [-L syslog|stderr] [-t SECONDS] [-T SECONDS] [-d LEVEL] [-f]\n"
                 "  -p  socket to listen on: unix:PATH, inet:PORT@HOST, inet6:PORT@HOST\n"
                 "  -m  hash map of blocked addresses and domains, without \".db\"\n"
                 "  -u  user (and group) to run as once the socket is open; needed when started as root\n"
                 "  -M  mode of a unix socket file, octal (e.g. 0660); its group is the one of -u\n"
                 "  -P  file to write the process ID to\n"
                 "  -l  syslog facility: mail (default), daemon, user, local0 ... local7\n"
                 "  -L  where log lines go: syslog (default) or stderr\n"
                 "  -t  seconds each read or write with the mail server may take (default 7210)\n"
                 "  -T  seconds a stop lets live connections finish before it closes them\n"
                 "      (default 0: as long as they take)\n"
                 "  -d  debug level of the library's trace on standard output (default 0)\n"
                 "  -f  stay in the foreground and copy log lines to standard error\n"
                 "  -h  print this help and exit (also --help); --version prints the version\n");
    return out == stdout ? 0 : 64;
}

/* True when one of the two spellings is among the arguments (up to a "--"). */
static int asked_for(int argc, char *argv[], const char *a, const char *b) {
    int i;
    for (i = 1; i < argc && strcmp(argv[i], "--") != 0; i++)
        if (strcmp(argv[i], a) == 0 || (b != NULL && strcmp(argv[i], b) == 0)) return 1;
    return 0;
}

/* A mistake on the command line: one line naming it, and EX_USAGE. */
static int usage_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static int usage_error(const char *fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    (void)vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    fprintf(stderr, FILTER_NAME ": %s (see --help)\n", line);
    return 64;
}

struct settings {
    const char *conn, *map, *user, *pidfile;
    int timeout, stop_timeout, level, foreground, facility, have_mode;
    mode_t mode;
    enum policy_log_target log_to;
};

/* The command line into s; 0, or the exit status of a mistake. */
static int parse_options(int argc, char *argv[], struct settings *s) {
    int c;
    while ((c = getopt(argc, argv, "p:m:t:T:d:fu:M:P:l:L:")) != -1) {
        switch (c) {
            case 'p':
                if (optarg[0] == '\0') return usage_error("-p \"\": empty connection specification");
                s->conn = optarg;
                break;
            case 'm':
                if (optarg[0] == '\0') return usage_error("-m \"\": empty map name");
                s->map = optarg;
                break;
            case 't':
                if (setup_seconds(optarg, &s->timeout) != 0)
                    return usage_error("-t \"%s\": not a number of seconds from 1", optarg);
                break;
            case 'T':
                if (setup_level(optarg, &s->stop_timeout) != 0)
                    return usage_error("-T \"%s\": not a number of seconds (0 or more)", optarg);
                break;
            case 'd':
                if (setup_level(optarg, &s->level) != 0)
                    return usage_error("-d \"%s\": not a debug level (0 or more)", optarg);
                break;
            case 'f':
                s->foreground = 1;
                break;
            case 'u':
                s->user = optarg;
                break;
            case 'M':
                if (setup_octal_mode(optarg, &s->mode) != 0)
                    return usage_error("-M \"%s\": not an octal file mode (e.g. 0660)", optarg);
                s->have_mode = 1;
                break;
            case 'P':
                if (optarg[0] == '\0') return usage_error("-P \"\": empty pid file name");
                s->pidfile = optarg;
                break;
            case 'l':
                if (setup_facility(optarg, &s->facility) != 0)
                    return usage_error(
                        "-l \"%s\": unknown syslog facility (mail, daemon, user, local0 ... local7)", optarg);
                break;
            case 'L':
                if (policy_log_target_of(optarg, &s->log_to) != 0)
                    return usage_error("-L \"%s\": not syslog or stderr", optarg);
                break;
            default:
                return usage_to(stderr);
        }
    }
    if (s->conn == NULL) return usage_error("missing -p CONNSPEC, the socket to listen on");
    if (s->map == NULL) return usage_error("missing -m MAP, the map of blocked recipients");
    if (optind != argc) return usage_error("unexpected argument \"%s\"", argv[optind]);
    return 0;
}

/* A start-up failure: one line, to the log and (during start-up it copies
 * to standard error) to whoever started the filter; the exit status. */
#define START_FAILED(...) (policy_log(LOG_ERR, "cannot start: " __VA_ARGS__), 1)

/* A set-up call of the library failed. Its reason went out as one of its
 * own lines already; only a call that gave none needs a line here. */
static int library_failed(const char *what) {
    if (qlfi_lasterror()[0] != '\0') return 1;
    return START_FAILED("%s failed", what);
}

/* 1 when a service manager handed this process its socket. */
static int socket_inherited(void) {
    const char *pid = getenv("LISTEN_PID"), *fds = getenv("LISTEN_FDS");
    return pid != NULL && fds != NULL && strtol(pid, NULL, 10) == (long)getpid() &&
           strtol(fds, NULL, 10) >= 1;
}

static int open_map(void *unused) {
    (void)unused;
    return blockmap_open();
}

/* Opens the map as the filter will read it: as the service user when root
 * starts the filter for one. 0, or the exit status. */
static int open_map_as(const struct service_user *su, int deployed) {
    char why[1024];
    int st;
    /* Checked first: the open's own checks refuse some of these maps too,
     * but without the way out. */
    if (blockmap_check_owner(deployed, su != NULL ? su->gid : getegid(), why, sizeof why) != 0)
        return START_FAILED("%s", why);
    if (su != NULL && geteuid() == 0 && su->uid != 0) {
        if (setup_run_as(su, open_map, NULL, &st, why, sizeof why) != 0) return START_FAILED("%s", why);
    } else {
        st = blockmap_open();
    }
    if (st != 0) return START_FAILED("cannot open map %s: %s", blockmap_file(), qldb_open_strerror(st));
    return 0;
}

/* Registers, opens the socket, detaches, becomes the service user, writes
 * the pid and serves until stopped; the exit status, and in *served whether
 * it got as far as serving. */
static int serve(const struct settings *s, const struct service_user *su, const char *conn,
                 struct pidfile *pid, int *served) {
    filter_desc desc;
    char why[PATH_MAX + 128];
    int st;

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

    if (qlfi_register(&desc) != 0) return library_failed("registering the filter");
    if (qlfi_setconn(conn) != 0) return START_FAILED("-p %s: not taken by the library", conn);
    if (s->timeout > 0) (void)qlfi_settimeout(s->timeout);
    (void)qlfi_setstoptimeout(s->stop_timeout);
    (void)qlfi_setdbg(s->level);
    if (s->have_mode && qlfi_setsockmode(s->mode, su != NULL ? su->gid : (gid_t)-1) != 0)
        return START_FAILED("-M %04o: not a socket mode", (unsigned)s->mode);
    /* As root where the path needs it. */
    if (qlfi_opensocket(1) != 0) return library_failed("opening the socket");
    if (!s->foreground && setup_daemonize(policy_log_to_stderr()) != 0)
        return START_FAILED("cannot detach: %s", strerror(errno));
    if (su != NULL && setup_drop_privileges(su, why, sizeof why) != 0) return START_FAILED("%s", why);
    /* The pid goes out last, once nothing short of the library's own start
     * can fail. */
    if (pid->fd >= 0 && pidfile_write(pid, getpid(), why, sizeof why) != 0) return START_FAILED("%s", why);
    policy_log_serving(s->foreground);
    policy_log(LOG_INFO, "listening on %s, map %s", conn, blockmap_file());
    *served = 1;
    st = qlfi_main();
    return st == 0 ? 0 : 1;
}

int main(int argc, char *argv[]) {
    struct settings s = {NULL, NULL, NULL, NULL, 0, 0, 0, 0, LOG_MAIL, 0, 0, POLICY_LOG_SYSLOG};
    struct pidfile pid = PIDFILE_NONE;
    struct service_user su;
    char conn[PATH_MAX + 16], pidpath[PATH_MAX], why[PATH_MAX + 128];
    int st, served = 0, deployed = geteuid() == 0 || socket_inherited();

    if (asked_for(argc, argv, "-h", "--help")) return usage_to(stdout);
    if (asked_for(argc, argv, "--version", NULL)) {
        printf(FILTER_NAME " %d.%d.%d\n", VANTLE_VERSION_MAJOR, VANTLE_VERSION_MINOR, VANTLE_VERSION_PATCH);
        return 0;
    }
    if ((st = parse_options(argc, argv, &s)) != 0) return st;

    /* Until it serves, every line also goes to standard error: a filter that
     * cannot start says why to whoever started it. */
    policy_log_open(FILTER_NAME, s.log_to, s.facility);

    if (s.user != NULL && setup_find_user(s.user, &su, why, sizeof why) != 0) return START_FAILED("%s", why);
    if (geteuid() == 0 && s.user == NULL)
        return START_FAILED(
            "refusing to run as root; name the service user with -u USER[:GROUP] "
            "(or -u root to run as root anyway)");
    if (s.user != NULL && geteuid() != 0 && su.uid != geteuid())
        return START_FAILED("-u %s needs root", s.user);

    /* A daemon leaves its working directory: every name it keeps using is
     * made absolute first. */
    if (blockmap_name(s.map, why, sizeof why) != 0 ||
        setup_absolute_connspec(s.conn, conn, sizeof conn, why, sizeof why) != 0 ||
        (s.pidfile != NULL && setup_absolute_path(s.pidfile, pidpath, sizeof pidpath, why, sizeof why) != 0))
        return START_FAILED("%s", why);

    /* A list that cannot be read at start is a set-up error, not something
     * to find out from the first recipient. */
    if ((st = open_map_as(s.user != NULL ? &su : NULL, deployed)) != 0) return st;
    /* The pid file is checked before the socket opens: a socket file stays
     * until a stop, so every check that can fail comes first. A second
     * instance, refused at the socket, leaves the first one's pid file be,
     * since nothing is written to it before the end of the start. */
    if (s.pidfile != NULL && pidfile_open(&pid, pidpath, why, sizeof why) != 0)
        st = START_FAILED("%s", why);
    else
        st = serve(&s, s.user != NULL ? &su : NULL, conn, &pid, &served);
    blockmap_close();
    if (pidfile_release(&pid, why, sizeof why) != 0) policy_log(LOG_WARNING, "%s", why);
    if (served) policy_log(LOG_INFO, "stopped");
    return st;
}
