#include "transport/listen_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "internal/log.h"
#include "internal/transport.h"
#include "transport/activation.h"
#include "transport/resolve.h"
#include "wire/conn_address.h"

namespace {
// A lock file that vanishes between open and lock was let go by the
// instance before; a few rounds settle that, more mean something is wrong.
constexpr int kLockRounds = 8;
constexpr char kLockSuffix[] = ".lock";

std::atomic<open_hook> test_hook{nullptr};

void run_hook(open_step step, const std::string &path) {
    if (open_hook hook = test_hook.load(std::memory_order_acquire)) hook(step, path.c_str());
}

int new_socket(int family) {
    return socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string lock_name(const socket_file &f) {
    return f.base + kLockSuffix;
}

enum class lock_result { taken, busy, failed };

// Takes PATH.lock: opened without following a link and without waiting on a
// FIFO, and only a regular file will do.
lock_result take_lock(socket_file &f) {
    const std::string lname = lock_name(f);
    const char *name = f.name.c_str();
    const char *path = f.shown.c_str();
    for (int round = 0; round < kLockRounds; ++round) {
        ql::UniqueFd fd(openat(f.dir.get(), lname.c_str(),
                               O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
        if (!fd.valid()) {
            va_log(LOG_ERR, "%s: %s%s: cannot open lock file: %s", name, path, kLockSuffix, strerror(errno));
            return lock_result::failed;
        }
        struct stat st;
        if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            va_log(LOG_ERR, "%s: %s%s: lock file is not a regular file", name, path, kLockSuffix);
            return lock_result::failed;
        }
        if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) return lock_result::busy;
            va_log(LOG_ERR, "%s: %s%s: cannot lock: %s", name, path, kLockSuffix, strerror(errno));
            return lock_result::failed;
        }
        // The holder before removes the file as it lets go: a lock on a file
        // that no longer has the name keeps nobody out.
        struct stat now;
        if (fstatat(f.dir.get(), lname.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, st)) {
            f.lock = std::move(fd);
            return lock_result::taken;
        }
    }
    va_log(LOG_ERR, "%s: %s%s: lock file keeps being replaced", name, path, kLockSuffix);
    return lock_result::failed;
}

// Removes what f made, while each name still names the file made: another
// instance may own the path by now.
void release(socket_file &f) {
    if (!f.dir.valid()) return;
    struct stat st;
    if (f.made && fstatat(f.dir.get(), f.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISSOCK(st.st_mode) && st.st_dev == f.dev && st.st_ino == f.ino &&
        unlinkat(f.dir.get(), f.base.c_str(), 0) != 0 && errno != ENOENT) {
        // A socket file left behind is replaced at the next start, but a
        // directory the process cannot write to will keep refusing that.
        va_log(LOG_ERR, "%s: %s: cannot remove socket: %s", f.name.c_str(), f.shown.c_str(), strerror(errno));
    }
    if (f.lock.valid()) {
        // Removed while still held: whoever opened it meanwhile finds, once
        // it has the lock, that the name has gone and starts over.
        const std::string lname = lock_name(f);
        struct stat held;
        if (fstat(f.lock.get(), &held) == 0 &&
            fstatat(f.dir.get(), lname.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && same_file(st, held))
            (void)unlinkat(f.dir.get(), lname.c_str(), 0);
    }
    f = socket_file{};
}

// A connect that is refused means the file is left over from a process that
// is gone; anything else (accepted, or a queue that is merely full) means a
// live listener that must not be robbed of its path.
bool nobody_listens(const sockaddr_un &sun) {
    ql::UniqueFd probe(new_socket(AF_UNIX));
    if (!probe.valid()) return false;
    int rc = connect(probe.get(), reinterpret_cast<const sockaddr *>(&sun), sizeof sun);
    return rc < 0 && errno == ECONNREFUSED;
}

// Decides about a path that made bind fail with EADDRINUSE; true when it was
// removed and bind may be tried again. Runs under the lock, so no second
// instance decides the same at the same time.
bool clear_path(const socket_file &f, const sockaddr_un &sun) {
    const char *name = f.name.c_str();
    const char *path = f.shown.c_str();
    struct stat st;
    // Without following a symbolic link to a socket elsewhere.
    if (fstatat(f.dir.get(), f.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Gone in the meantime: try again.
        if (errno == ENOENT) return true;
        va_log(LOG_ERR, "%s: %s: cannot check existing path: %s", name, path, strerror(errno));
        return false;
    }
    if (!S_ISSOCK(st.st_mode)) {
        va_log(LOG_ERR, "%s: %s: exists and is not a socket", name, path);
        return false;
    }
    if (!nobody_listens(sun)) {
        va_log(LOG_ERR, "%s: %s: another process listens on this socket", name, path);
        return false;
    }
    run_hook(open_step::replacing_stale, f.shown);
    if (unlinkat(f.dir.get(), f.base.c_str(), 0) != 0 && errno != ENOENT) {
        va_log(LOG_ERR, "%s: %s: cannot remove old socket: %s", name, path, strerror(errno));
        return false;
    }
    return true;
}

// Gives the file that bind made its group and mode through a descriptor of
// that very file, never through the path, which someone who can write to
// the directory may have turned into a link to another file by now. Nothing
// can connect yet (the socket does not listen), so no client ever sees the
// mode bind left.
bool apply_mode(int node, const socket_file &f, const socket_mode &m) {
    const char *name = f.name.c_str();
    const char *path = f.shown.c_str();
    if (m.group != static_cast<gid_t>(-1) &&
        fchownat(node, "", static_cast<uid_t>(-1), m.group, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
        va_log(LOG_ERR, "%s: %s: cannot set socket group %lu: %s", name, path,
               static_cast<unsigned long>(m.group), strerror(errno));
        return false;
    }
    // After the group: chown may clear set-ID bits, and the mode is the
    // caller's last word. A path-only descriptor takes no fchmod; its
    // /proc entry leads to the inode it holds, not to a name.
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", node);
    if (fchmodat(AT_FDCWD, self, m.mode, 0) != 0) {
        va_log(LOG_ERR, "%s: %s: cannot set socket mode %04o: %s", name, path, static_cast<unsigned>(m.mode),
               strerror(errno));
        return false;
    }
    return true;
}

bool listen_on(int fd, int backlog, const char *name, const char *conn) {
    if (listen(fd, backlog) == 0) return true;
    va_log(LOG_ERR, "%s: %s: cannot listen: %s", name, conn, strerror(errno));
    return false;
}

// Splits path into its directory and its last component.
std::pair<std::string, std::string> split_path(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Process-wide: the socket qlfi_opensocket opened, until the listener takes it.
listen_socket opened_socket;
// Process-wide: qlfi_setsockmode's values, written before the transport runs.
socket_mode sock_mode;
}  // namespace

void listen_socket::close() {
    sock_.reset();
    release(file_);
    conn_.clear();
}

bool listen_socket::open_local(const std::string &path, const char *conn, int backlog, const char *name,
                               const socket_mode &mode) {
    auto [dir, base] = split_path(path);
    file_.shown = path;
    file_.name = name;
    file_.base = base;
    file_.dir.reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!file_.dir.valid() || base.empty() || base == "." || base == "..") {
        va_log(LOG_ERR, "%s: %s: cannot bind: %s", name, conn, strerror(file_.dir.valid() ? EISDIR : errno));
        return false;
    }
    switch (take_lock(file_)) {
        case lock_result::taken:
            break;
        case lock_result::busy:
            va_log(LOG_ERR, "%s: %s: another process listens on this socket", name, path.c_str());
            return false;
        case lock_result::failed:
            return false;
    }

    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    memcpy(sun.sun_path, path.c_str(), path.size() + 1);  // length checked by the parser
    ql::UniqueFd sock(new_socket(AF_UNIX));
    if (!sock.valid()) {
        va_log(LOG_ERR, "%s: %s: cannot create socket: %s", name, conn, strerror(errno));
        return false;
    }
    int rc = bind(sock.get(), reinterpret_cast<sockaddr *>(&sun), sizeof sun);
    if (rc != 0 && errno == EADDRINUSE) {
        if (!clear_path(file_, sun)) return false;
        rc = bind(sock.get(), reinterpret_cast<sockaddr *>(&sun), sizeof sun);
    }
    if (rc != 0) {
        va_log(LOG_ERR, "%s: %s: cannot bind: %s", name, conn, strerror(errno));
        return false;
    }
    run_hook(open_step::bound, path);

    // The file at the name now, without following a link: the socket bind
    // made unless someone swapped it. Only a socket of this process's own
    // user can be that.
    ql::UniqueFd node(openat(file_.dir.get(), base.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    bool ours = node.valid() && fstat(node.get(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == geteuid();
    if (ours) {
        file_.made = true;
        file_.dev = st.st_dev;
        file_.ino = st.st_ino;
    }
    if (ours) run_hook(open_step::checked, path);
    if (mode.set) {
        if (!ours) {
            va_log(LOG_ERR, "%s: %s: socket file replaced before its mode was set", name, path.c_str());
            return false;
        }
        if (!apply_mode(node.get(), file_, mode)) return false;
    }
    if (!listen_on(sock.get(), backlog, name, conn)) return false;
    sock_ = std::move(sock);
    return true;
}

bool listen_socket::open(const char *conn, int backlog, const char *name, const socket_mode &mode) {
    close();
    int inherited = -1;
    switch (va_find_inherited(conn, name, &inherited)) {
        case inherited_match::error:
            return false;
        case inherited_match::found:
            // A copy of the service manager's socket: closing it at a stop
            // leaves the socket listening, and connections that arrive
            // until the next start wait in its queue.
            sock_.reset(fcntl(inherited, F_DUPFD_CLOEXEC, 0));
            if (!sock_.valid() ||
                fcntl(sock_.get(), F_SETFL, fcntl(sock_.get(), F_GETFL) | O_NONBLOCK) != 0) {
                va_log(LOG_ERR, "%s: %s: cannot use inherited socket: %s", name, conn, strerror(errno));
                sock_.reset();
                return false;
            }
            conn_ = conn;
            return true;
        case inherited_match::none:
            break;
    }

    conn_spec spec;
    if (const char *err = va_parse_connspec(conn, &spec)) {
        va_log(LOG_ERR, "%s: bad connection specification \"%s\": %s", name, conn, err);
        return false;
    }
    if (spec.family == conn_family::local) {
        if (!open_local(spec.path, conn, backlog, name, mode)) {
            close();
            return false;
        }
        conn_ = conn;
        return true;
    }

    bind_address where;
    std::string why;
    if (!va_resolve(spec, &where, &why)) {
        va_log(LOG_ERR, "%s: cannot resolve \"%s\": %s", name, conn, why.c_str());
        return false;
    }
    ql::UniqueFd sock(new_socket(where.addr.ss_family));
    if (!sock.valid()) {
        va_log(LOG_ERR, "%s: %s: cannot create socket: %s", name, conn, strerror(errno));
        return false;
    }
    int on = 1;
    // A restarted filter must get its port back while old connections linger.
    setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // inet6 means IPv6 only, whatever the system default: an inet and an
    // inet6 filter can then share a port number.
    if (where.addr.ss_family == AF_INET6) setsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (bind(sock.get(), reinterpret_cast<sockaddr *>(&where.addr), where.len) != 0) {
        va_log(LOG_ERR, "%s: %s: cannot bind: %s", name, conn, strerror(errno));
        return false;
    }
    if (!listen_on(sock.get(), backlog, name, conn)) return false;
    sock_ = std::move(sock);
    conn_ = conn;
    return true;
}

listen_socket va_take_opened_socket(const char *conn) {
    listen_socket taken = std::move(opened_socket);
    if (taken.is_open() && taken.conn() != conn) taken.close();
    return taken;
}

int va_opensocket(const char *conn, int backlog, int dbg, int rmsocket, filter_desc *desc) {
    (void)dbg;
    const char *name = desc != nullptr && desc->xxfi_name != nullptr ? desc->xxfi_name : "Unknown";
    if (conn == nullptr) return -1;
    try {
        // The switch no longer matters: a socket file is replaced exactly
        // when nobody listens on it, which is what either value asked for
        // from a filter's point of view.
        (void)rmsocket;
        bool ok = opened_socket.open(conn, backlog, name, sock_mode);
        return ok ? 0 : -1;
    } catch (...) {
        va_log(LOG_ERR, "%s: %s: out of memory", name, conn);
        return -1;
    }
}

void va_setsockmode(mode_t mode, gid_t group) {
    sock_mode.set = true;
    sock_mode.mode = mode;
    sock_mode.group = group;
}

socket_mode va_sockmode() {
    return sock_mode;
}

void va_set_open_hook(open_hook hook) {
    test_hook.store(hook, std::memory_order_release);
}
