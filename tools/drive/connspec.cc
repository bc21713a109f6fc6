#include "connspec.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

namespace drive {

namespace {

bool starts_with(const std::string &s, const char *prefix, std::string &rest) {
    size_t n = std::strlen(prefix);
    if (s.compare(0, n, prefix) != 0) return false;
    rest = s.substr(n);
    return true;
}

bool split_host_port(const std::string &rest, bool v6, Endpoint &out, std::string &err) {
    if (auto at = rest.find('@'); at != std::string::npos) {
        out.port = rest.substr(0, at);
        out.host = rest.substr(at + 1);
    } else if (v6 && !rest.empty() && rest.front() == '[') {
        auto close = rest.find("]:");
        if (close == std::string::npos) {
            err = "expected [HOST]:PORT";
            return false;
        }
        out.host = rest.substr(1, close - 1);
        out.port = rest.substr(close + 2);
    } else if (auto colon = rest.rfind(':'); !v6 && colon != std::string::npos) {
        out.host = rest.substr(0, colon);
        out.port = rest.substr(colon + 1);
    } else {
        out.port = rest;
    }
    if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
        out.host = out.host.substr(1, out.host.size() - 2);
    if (out.port.empty()) {
        err = "missing port";
        return false;
    }
    return true;
}

struct AddrInfoFree {
    void operator()(addrinfo *ai) const noexcept { freeaddrinfo(ai); }
};

// One connection attempt; -1 with err set when it failed.
int try_connect(const Endpoint &where, std::string &err) {
    if (where.kind == Endpoint::Kind::unix_path) {
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        std::memcpy(sun.sun_path, where.path.c_str(), where.path.size() + 1);
        Socket s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!s.open() || connect(s.fd(), reinterpret_cast<sockaddr *>(&sun), sizeof sun) != 0) {
            err = std::strerror(errno);
            return -1;
        }
        return s.release();
    }
    addrinfo hints{};
    hints.ai_family = where.kind == Endpoint::Kind::inet ? AF_INET : AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    const char *host =
        where.host.empty() ? (where.kind == Endpoint::Kind::inet ? "127.0.0.1" : "::1") : where.host.c_str();
    addrinfo *found = nullptr;
    if (int rc = getaddrinfo(host, where.port.c_str(), &hints, &found); rc != 0) {
        err = gai_strerror(rc);
        return -1;
    }
    std::unique_ptr<addrinfo, AddrInfoFree> list(found);
    for (addrinfo *ai = found; ai; ai = ai->ai_next) {
        int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
        err = std::strerror(errno);
        ::close(fd);
    }
    return -1;
}

}  // namespace

bool parse_connspec(const std::string &spec, Endpoint &out, std::string &err) {
    std::string rest;
    out = Endpoint{};
    if (starts_with(spec, "inet:", rest)) {
        out.kind = Endpoint::Kind::inet;
        return split_host_port(rest, false, out, err);
    }
    if (starts_with(spec, "inet6:", rest)) {
        out.kind = Endpoint::Kind::inet6;
        return split_host_port(rest, true, out, err);
    }
    if (!starts_with(spec, "unix:", rest) && !starts_with(spec, "local:", rest)) rest = spec;
    if (rest.empty()) {
        err = "missing socket path";
        return false;
    }
    if (rest.size() >= sizeof(sockaddr_un{}.sun_path)) {
        err = "socket path too long";
        return false;
    }
    out.path = rest;
    return true;
}

Socket connect_endpoint(const Endpoint &where, Clock::time_point deadline, std::string &err) {
    for (;;) {
        int fd = try_connect(where, err);
        if (fd >= 0) return Socket(fd);
        if (Clock::now() >= deadline) return Socket();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace drive
