/*
 * Chooses or takes over the address of a benchmark server and opens client connections to it. An
 * endpoint gets its address from make() or adopt(); spec() then goes to the server, and connect()
 * works once that server listens. owned_ decides whether remove() deletes the socket and its
 * directory, and both set-up methods start with remove(), so an endpoint can be set up again.
 */
#include "common/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "wire/conn_address.h"

namespace bench {

namespace {

// Reads errno, so it has to be called before anything else can change it.
std::string sys_error(const char *what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// A port nobody listens on right now: the kernel picks one for a socket
// bound to port 0, and the socket is closed again before the server binds.
int free_loopback_port(std::string &err) {
    // The descriptor's owner closes the socket on each return path, which frees the port for the
    // server.
    unique_fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) {
        err = sys_error("socket");
        return 0;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // bind() is given port 0, and getsockname() then writes the port the kernel chose into the
    // same structure. A result of 0 can stand for failure because the kernel does not assign port
    // 0.
    if (bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(s.get(), reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        err = sys_error("bind");
        return 0;
    }
    return ntohs(a.sin_port);
}

}  // namespace

const char *transport_name(transport kind) {
    return kind == transport::inet ? "inet" : "unix";
}

// Taking owned_ and the paths away from the source leaves its destructor nothing to delete.
// Otherwise the socket directory would vanish while the new object still uses it.
endpoint::endpoint(endpoint &&o) noexcept
    : kind_(o.kind_),
      dir_(std::exchange(o.dir_, {})),
      path_(std::exchange(o.path_, {})),
      port_(o.port_),
      owned_(std::exchange(o.owned_, false)),
      spec_(std::exchange(o.spec_, {})) {}

endpoint &endpoint::operator=(endpoint &&o) noexcept {
    if (this != &o) {
        // What this object owned goes first, since its paths are about to be overwritten. The
        // self-assignment check keeps that from deleting the very directory being moved.
        remove();
        kind_ = o.kind_;
        dir_ = std::exchange(o.dir_, {});
        path_ = std::exchange(o.path_, {});
        port_ = o.port_;
        owned_ = std::exchange(o.owned_, false);
        spec_ = std::exchange(o.spec_, {});
    }
    return *this;
}

endpoint::~endpoint() {
    remove();
}

void endpoint::remove() {
    // The socket is unlinked before the directory because rmdir() only removes an empty one.
    // Clearing owned_ and the paths makes a second call do nothing.
    if (owned_ && !path_.empty()) (void)unlink(path_.c_str());
    if (owned_ && !dir_.empty()) (void)rmdir(dir_.c_str());
    owned_ = false;
    path_.clear();
    dir_.clear();
}

bool endpoint::adopt(const std::string &spec, std::string &err) {
    // Besides cleaning up, this leaves owned_ false, so the adopted server's socket is not
    // unlinked later.
    remove();
    spec_ = spec;
    conn_spec parsed;
    if (const char *why = va_parse_connspec(spec, &parsed)) {
        err = spec + ": " + why;
        return false;
    }
    if (parsed.family == conn_family::local) {
        kind_ = transport::unix_socket;
        path_ = parsed.path;
        return true;
    }
    // The generator connects to the loopback address by number.
    port_ = std::atoi(parsed.port.c_str());
    if (parsed.family == conn_family::inet && parsed.host == "127.0.0.1" && port_ > 0) {
        kind_ = transport::inet;
        return true;
    }
    err = "expected a Unix-domain socket or a numeric port on 127.0.0.1, not " + spec;
    return false;
}

bool endpoint::make(transport kind, std::string &err) {
    remove();
    kind_ = kind;
    // Set before anything is created: if a later step fails, the destructor still removes a
    // directory that mkdtemp() has made. With inet both paths stay empty and there is nothing to
    // remove.
    owned_ = true;
    if (kind == transport::inet) {
        port_ = free_loopback_port(err);
        if (port_ == 0) return false;
        spec_ = "inet:" + std::to_string(port_) + "@127.0.0.1";
        return true;
    }
    const char *tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vbench.XXXXXX";
    // mkdtemp() replaces the X's in templ itself, so templ holds the real directory name
    // afterwards.
    if (mkdtemp(templ.data()) == nullptr) {
        err = sys_error("mkdtemp");
        return false;
    }
    dir_ = templ;
    path_ = dir_ + "/filter.sock";
    // The >= keeps one byte for the terminating NUL: where sun_path has 108 bytes, a path of 107
    // characters still fits.
    if (path_.size() >= sizeof(sockaddr_un{}.sun_path)) {
        err = "socket path too long: " + path_;
        return false;
    }
    spec_ = "unix:" + path_;
    return true;
}

unique_fd endpoint::connect(std::string &err) const {
    if (kind_ == transport::inet) {
        unique_fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!s.valid()) {
            err = sys_error("socket");
            return {};
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            err = sys_error("connect");
            return {};
        }
        // The mail server's side sends each command whole; small replies
        // must not wait for acknowledgements on this side either.
        int one = 1;
        (void)setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return s;
    }
    unique_fd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) {
        err = sys_error("socket");
        return {};
    }
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path_.c_str(), path_.size() + 1);
    if (::connect(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        err = sys_error("connect");
        return {};
    }
    return s;
}

}  // namespace bench
