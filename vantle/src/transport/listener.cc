// The accept loop: one thread per connection, until a stop is requested.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/alloc.h"
#include "internal/log.h"
#include "internal/conn_io.h"
#include "internal/transport.h"
#include "transport/conn_threads.h"
#include "transport/listen_socket.h"
#include "transport/notify.h"
#include "transport/stop_wake.h"

namespace {
// Connection numbers run on across listeners for the life of the process.
std::atomic<unsigned long> next_conn_id{1};
// qlfi_setstoptimeout's seconds; 0 waits for live connections without bound.
std::atomic<int> stop_timeout{0};

// Pause after running out of descriptors, memory or threads: long enough not
// to spin while the queue holds a connection we cannot take, short enough
// that connections go on being served as soon as something is freed.
constexpr int kBackoffMs = 100;

enum class accept_fault {
    retry,      // the connection went away, or a signal: accept again
    exhausted,  // out of descriptors or kernel memory: pause, then go on
    fatal,      // the listening socket itself is unusable
    other,      // unexpected: log, pause, go on
};

struct errno_class {
    int err;
    accept_fault fault;
};

// Network errors pending on the new connection are reported by accept on
// some systems; they concern that one connection only.
constexpr std::array<errno_class, 20> kAcceptErrors{{
    {EINTR, accept_fault::retry},        {EAGAIN, accept_fault::retry},
    {EWOULDBLOCK, accept_fault::retry},  {ECONNABORTED, accept_fault::retry},
    {EPROTO, accept_fault::retry},       {EPERM, accept_fault::retry},
    {ENETDOWN, accept_fault::retry},     {ENOPROTOOPT, accept_fault::retry},
    {EHOSTDOWN, accept_fault::retry},    {ENONET, accept_fault::retry},
    {EHOSTUNREACH, accept_fault::retry}, {ENETUNREACH, accept_fault::retry},
    {EMFILE, accept_fault::exhausted},   {ENFILE, accept_fault::exhausted},
    {ENOBUFS, accept_fault::exhausted},  {ENOMEM, accept_fault::exhausted},
    {EBADF, accept_fault::fatal},        {EINVAL, accept_fault::fatal},
    {ENOTSOCK, accept_fault::fatal},     {EOPNOTSUPP, accept_fault::fatal},
}};

accept_fault classify(int err) {
    for (const errno_class &c : kAcceptErrors)
        if (c.err == err) return c.fault;
    return accept_fault::other;
}

// Sleeps up to kBackoffMs, returning early when a stop is requested.
void backoff(int stop_fd) {
    pollfd p{stop_fd, POLLIN, 0};
    int rc = poll(&p, stop_fd >= 0 ? 1 : 0, kBackoffMs);
    (void)rc;
}

struct listener_args {
    int dbg;
    filter_desc *desc;
    int64_t timeout;
    const char *name;
};

filter_ctx *new_ctx(int sd, const listener_args &a) {
    // Zeroed, so that every pointer field starts NULL.
    auto *ctx = static_cast<filter_ctx *>(va_calloc(1, sizeof(filter_ctx)));
    if (ctx == nullptr) return nullptr;
    ctx->conn_id = next_conn_id.fetch_add(1, std::memory_order_relaxed);
    ctx->sd = sd;
    ctx->dbg = a.dbg;
    ctx->timeout = a.timeout;
    ctx->desc = a.desc;
    ctx->flags = 0;
    ctx->io = &va_socket_io();
    return ctx;
}

// Runs the accept loop until a stop is requested or the socket fails.
// Returns 0 after a stop, -1 after a failure.
int accept_loop(const listen_socket &sock, conn_threads &threads, const listener_args &a) {
    const int stop_fd = va_stop_wake_fd();
    // Each kind of trouble is logged once when it starts, not once per try.
    bool short_of_fds = false;
    bool short_of_threads = false;
    for (;;) {
        threads.reap();
        if (va_stop() != 0) return 0;
        std::array<pollfd, 2> p{{{sock.fd(), POLLIN, 0}, {stop_fd, POLLIN, 0}}};
        // Without a wake-up pipe the loop looks at the run state now and then.
        int rc = poll(p.data(), stop_fd >= 0 ? 2 : 1, stop_fd >= 0 ? -1 : kBackoffMs);
        if (rc < 0 && errno != EINTR) {
            va_log(LOG_ERR, "%s: poll: %s", a.name, strerror(errno));
            backoff(stop_fd);
            continue;
        }
        if (va_stop() != 0) return 0;
        if (p[0].revents & POLLNVAL) {
            va_log(LOG_ERR, "%s: listening socket closed under the listener", a.name);
            return -1;
        }
        if (rc <= 0 || p[0].revents == 0) continue;

        int sd = accept4(sock.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (sd < 0) {
            int err = errno;
            switch (classify(err)) {
                case accept_fault::retry:
                    break;
                case accept_fault::exhausted:
                    if (!short_of_fds)
                        va_log(LOG_ERR, "%s: accept: %s; pausing new connections", a.name, strerror(err));
                    short_of_fds = true;
                    backoff(stop_fd);
                    break;
                case accept_fault::fatal:
                    va_log(LOG_ERR, "%s: accept: %s", a.name, strerror(err));
                    return -1;
                case accept_fault::other:
                    va_log(LOG_ERR, "%s: accept: %s", a.name, strerror(err));
                    backoff(stop_fd);
                    break;
            }
            continue;
        }
        short_of_fds = false;

        filter_ctx *ctx = new_ctx(sd, a);
        int err = ctx == nullptr ? ENOMEM : threads.start(ctx);
        if (err == 0) {
            short_of_threads = false;
            continue;
        }
        if (!short_of_threads)
            va_log(LOG_ERR, "%s: cannot start a connection thread: %s", a.name, strerror(err));
        short_of_threads = true;
        if (ctx != nullptr)
            va_clr_ctx(ctx);  // closes sd
        else
            close(sd);
        backoff(stop_fd);
    }
}
}  // namespace

int va_listener(const char *conn, int dbg, filter_desc *desc, int64_t timeout, int backlog) {
    const char *name = desc != nullptr && desc->xxfi_name != nullptr ? desc->xxfi_name : "Unknown";
    if (conn == nullptr || desc == nullptr) return -1;
    listen_socket sock;
    try {
        sock = va_take_opened_socket(conn);
        if (!sock.is_open() && !sock.open(conn, backlog, name, va_sockmode())) return -1;
    } catch (...) {
        va_log(LOG_ERR, "%s: %s: out of memory", name, conn);
        return -1;
    }

    int result;
    {
        conn_threads threads;
        va_notify("READY=1", name);
        result = accept_loop(sock, threads, listener_args{dbg, desc, timeout, name});
        va_notify("STOPPING=1", name);
        // No new connections from here on; a stale path must not attract
        // mail servers while the live connections finish.
        sock.close();
        const int limit = stop_timeout.load(std::memory_order_relaxed);
        if (result == 0 && limit > 0 && !threads.wait_all_for(std::chrono::seconds(limit))) {
            va_log(LOG_WARNING, "%s: stop deadline passed, closing %zu connection(s)", name, threads.live());
            va_stop_vantles(2);
        }
        threads.wait_all();
    }
    // Every connection has ended: the next qlfi_main starts afresh.
    va_run_reset();
    return result;
}

void va_setstoptimeout(int seconds) {
    stop_timeout.store(seconds, std::memory_order_relaxed);
}
