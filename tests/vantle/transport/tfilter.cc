// A filter program for the transport tests, run as a child process.
//
//   vantle_tfilter --conn SPEC [--timeout S] [--backlog N] [--dbg N]
//                  [--open 0|1] [--nofile N] [--name NAME|--no-name]
//                  [--sockmode OCTAL] [--stoptimeout S] [--daemon]
//
// --daemon, after --open, does what a program that daemonises by hand does:
// the parent exits at once and the child, in "/", runs qlfi_main.
//
// Every log line of the library and every connect and close is printed on
// standard output, one line each, for the test to read:
//   log PRIORITY TEXT
//   connect ID timeout=T dbg=D
//   close ID
//   ready                   (after --open succeeded)
//   after open: LISTEN_FDS set|unset, fd 3 closed|close-on-exec|inherited
//   main RESULT             (what qlfi_main returned)
// Callbacks: a recipient starting with "<bad" is rejected, the end of a
// message is answered with accept, and HELO "stop" calls qlfi_stop.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/context.h"
#include "internal/log.h"

namespace {
void print_log(int priority, const char *line) {
    printf("log %d %s\n", priority, line);
    fflush(stdout);
}

int on_connect(filter_ctx *ctx, char *, struct sockaddr *) {
    printf("connect %lu timeout=%lld dbg=%d\n", ctx->conn_id, static_cast<long long>(ctx->timeout), ctx->dbg);
    fflush(stdout);
    return R_CONTINUE;
}

int on_helo(filter_ctx *, char *helo) {
    if (strcmp(helo, "stop") == 0) qlfi_stop();
    return R_CONTINUE;
}

int on_rcpt(filter_ctx *, char **argv) {
    return strncmp(argv[0], "<bad", 4) == 0 ? R_REJECT : R_CONTINUE;
}

int on_eom(filter_ctx *) {
    return R_ACCEPT;
}

int on_close(filter_ctx *ctx) {
    printf("close %lu\n", ctx->conn_id);
    fflush(stdout);
    return R_CONTINUE;
}

int usage() {
    fprintf(stderr, "usage: vantle_tfilter --conn SPEC [options]\n");
    return 2;
}
}  // namespace

int main(int argc, char **argv) {
    va_log_set_sink(print_log);
    std::string name = "tf";
    bool no_name = false;
    bool daemonise = false;
    const char *conn = nullptr;
    int open = -1;
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        if (opt == "--no-name" || opt == "--daemon") {
            (opt == "--daemon" ? daemonise : no_name) = true;
            continue;
        }
        if (i + 1 >= argc) return usage();
        const char *val = argv[++i];
        if (opt == "--conn") {
            conn = val;
        } else if (opt == "--timeout") {
            qlfi_settimeout(atoi(val));
        } else if (opt == "--backlog") {
            if (qlfi_setbacklog(atoi(val)) != 0) return usage();
        } else if (opt == "--dbg") {
            qlfi_setdbg(atoi(val));
        } else if (opt == "--open") {
            open = atoi(val);
        } else if (opt == "--sockmode") {
            if (qlfi_setsockmode(static_cast<mode_t>(strtoul(val, nullptr, 8)), static_cast<gid_t>(-1)) != 0)
                return usage();
        } else if (opt == "--stoptimeout") {
            if (qlfi_setstoptimeout(atoi(val)) != 0) return usage();
        } else if (opt == "--name") {
            name = val;
        } else if (opt == "--nofile") {
            rlimit lim{};
            getrlimit(RLIMIT_NOFILE, &lim);
            lim.rlim_cur = strtoul(val, nullptr, 10);
            if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return usage();
        } else {
            return usage();
        }
    }

    filter_desc desc{};
    desc.xxfi_name = no_name ? nullptr : name.data();
    desc.xxfi_version = QLFI_VERSION;
    desc.xxfi_connect = on_connect;
    desc.xxfi_helo = on_helo;
    desc.xxfi_rcpt = on_rcpt;
    desc.xxfi_eom = on_eom;
    desc.xxfi_close = on_close;
    if (qlfi_register(&desc) != 0) return 4;
    if (conn != nullptr && qlfi_setconn(conn) != 0) return 5;
    if (open >= 0) {
        if (qlfi_opensocket(open) != 0) return 3;
        printf("ready\n");
        // What a program the filter starts would inherit.
        int fd3 = fcntl(3, F_GETFD);
        printf("after open: LISTEN_FDS %s, fd 3 %s\n", getenv("LISTEN_FDS") != nullptr ? "set" : "unset",
               fd3 < 0                   ? "closed"
               : (fd3 & FD_CLOEXEC) != 0 ? "close-on-exec"
                                         : "inherited");
        fflush(stdout);
    }
    if (daemonise) {
        pid_t pid = fork();
        if (pid < 0) return 6;
        if (pid > 0) exit(0);
        if (chdir("/") != 0) return 6;
        printf("daemon %d\n", static_cast<int>(getpid()));
        fflush(stdout);
    }
    int rc = qlfi_main();
    printf("main %d\n", rc);
    fflush(stdout);
    return rc == 0 ? 0 : 1;
}
