#include "transport/listen_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "internal/log.h"
#include "internal/transport.h"
#include "wire/conn_address.h"
#include "transport/resolve.h"

namespace {
struct fd_owner {
    int fd;
    explicit fd_owner(int f) : fd(f) {}
    fd_owner(const fd_owner &) = delete;
    fd_owner &operator=(const fd_owner &) = delete;
    ~fd_owner() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

int new_socket(int family) {
    return socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

// A connect that is refused means the file is left over from a process that
// is gone; anything else (accepted, or a queue that is merely full) means a
// live listener that must not be robbed of its path.
bool nobody_listens(const sockaddr_un &sun) {
    fd_owner probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (probe.fd < 0) return false;
    int rc = connect(probe.fd, reinterpret_cast<const sockaddr *>(&sun), sizeof sun);
    return rc < 0 && errno == ECONNREFUSED;
}

// Decides about a path that made bind fail with EADDRINUSE; true when it was
// removed and bind may be tried again.
bool clear_path(const sockaddr_un &sun, const char *name) {
    const char *path = sun.sun_path;
    struct stat st;
    if (lstat(path, &st) != 0) {
        // Gone in the meantime: try again.
        if (errno == ENOENT) return true;
        va_log(LOG_ERR, "%s: %s: cannot check existing path: %s", name, path, strerror(errno));
        return false;
    }
    // lstat, so that a symbolic link is never followed to a socket elsewhere.
    if (!S_ISSOCK(st.st_mode)) {
        va_log(LOG_ERR, "%s: %s: exists and is not a socket", name, path);
        return false;
    }
    if (!nobody_listens(sun)) {
        va_log(LOG_ERR, "%s: %s: another process listens on this socket", name, path);
        return false;
    }
    if (unlink(path) != 0 && errno != ENOENT) {
        va_log(LOG_ERR, "%s: %s: cannot remove old socket: %s", name, path, strerror(errno));
        return false;
    }
    return true;
}

// Gives the file just bound its group and mode. Nothing can connect yet (the
// socket does not listen), so no client ever sees the mode bind left; the
// file is checked to be the one bind made before it is changed.
bool apply_mode(const char *path, const struct stat &made, const socket_mode &m, const char *name) {
    if (!m.set) return true;
    struct stat now;
    if (lstat(path, &now) != 0 || now.st_dev != made.st_dev || now.st_ino != made.st_ino) {
        va_log(LOG_ERR, "%s: %s: socket file replaced before its mode was set", name, path);
        return false;
    }
    if (m.group != static_cast<gid_t>(-1) && lchown(path, static_cast<uid_t>(-1), m.group) != 0) {
        va_log(LOG_ERR, "%s: %s: cannot set socket group %lu: %s", name, path,
               static_cast<unsigned long>(m.group), strerror(errno));
        return false;
    }
    // After the group: chown may clear set-ID bits, and the mode is the
    // caller's last word.
    if (chmod(path, m.mode) != 0) {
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

// Process-wide: the socket qlfi_opensocket opened, until the listener takes it.
listen_socket opened_socket;
// Process-wide: qlfi_setsockmode's values, written before the transport runs.
socket_mode sock_mode;
}  // namespace

listen_socket::listen_socket(listen_socket &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      conn_(std::move(other.conn_)),
      path_(std::move(other.path_)),
      name_(std::move(other.name_)),
      dev_(other.dev_),
      ino_(other.ino_) {
    other.path_.clear();
}

listen_socket &listen_socket::operator=(listen_socket &&other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        conn_ = std::move(other.conn_);
        path_ = std::move(other.path_);
        name_ = std::move(other.name_);
        other.path_.clear();
        dev_ = other.dev_;
        ino_ = other.ino_;
    }
    return *this;
}

void listen_socket::close() {
    if (!path_.empty()) {
        // Remove the file only while it is still the one this socket made:
        // another filter may have replaced it since.
        struct stat st;
        if (lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ &&
            st.st_ino == ino_ && unlink(path_.c_str()) != 0 && errno != ENOENT) {
            // A socket file left behind is replaced at the next start, but a
            // directory the process cannot write to will keep refusing that.
            va_log(LOG_ERR, "%s: %s: cannot remove socket: %s", name_.c_str(), path_.c_str(),
                   strerror(errno));
        }
        path_.clear();
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    conn_.clear();
}

bool listen_socket::open(const char *conn, int backlog, const char *name, const socket_mode &mode) {
    close();
    conn_spec spec;
    if (const char *err = va_parse_connspec(conn, &spec)) {
        va_log(LOG_ERR, "%s: bad connection specification \"%s\": %s", name, conn, err);
        return false;
    }
    if (spec.family == conn_family::local) {
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        memcpy(sun.sun_path, spec.path.c_str(), spec.path.size() + 1);  // length checked by the parser
        fd_owner sock(new_socket(AF_UNIX));
        if (sock.fd < 0) {
            va_log(LOG_ERR, "%s: %s: cannot create socket: %s", name, conn, strerror(errno));
            return false;
        }
        int rc = bind(sock.fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun);
        if (rc != 0 && errno == EADDRINUSE) {
            if (!clear_path(sun, name)) return false;
            rc = bind(sock.fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun);
        }
        if (rc != 0) {
            va_log(LOG_ERR, "%s: %s: cannot bind: %s", name, conn, strerror(errno));
            return false;
        }
        struct stat st {};
        if (lstat(spec.path.c_str(), &st) == 0) {
            path_ = spec.path;
            name_ = name;
            dev_ = st.st_dev;
            ino_ = st.st_ino;
        }
        fd_ = sock.release();
        conn_ = conn;
        // A file that bind made but lstat cannot see fails apply_mode's
        // check, since st then names no file.
        if (!apply_mode(spec.path.c_str(), st, mode, name) || !listen_on(fd_, backlog, name, conn)) {
            close();
            return false;
        }
        return true;
    }

    bind_address where;
    std::string why;
    if (!va_resolve(spec, &where, &why)) {
        va_log(LOG_ERR, "%s: cannot resolve \"%s\": %s", name, conn, why.c_str());
        return false;
    }
    fd_owner sock(new_socket(where.addr.ss_family));
    if (sock.fd < 0) {
        va_log(LOG_ERR, "%s: %s: cannot create socket: %s", name, conn, strerror(errno));
        return false;
    }
    int on = 1;
    // A restarted filter must get its port back while old connections linger.
    setsockopt(sock.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // inet6 means IPv6 only, whatever the system default: an inet and an
    // inet6 filter can then share a port number.
    if (where.addr.ss_family == AF_INET6) setsockopt(sock.fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (bind(sock.fd, reinterpret_cast<sockaddr *>(&where.addr), where.len) != 0) {
        va_log(LOG_ERR, "%s: %s: cannot bind: %s", name, conn, strerror(errno));
        return false;
    }
    if (!listen_on(sock.fd, backlog, name, conn)) return false;
    fd_ = sock.release();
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
