/*
 * Turns a connection spec string into an Endpoint and opens a stream connection to it, retrying
 * until a deadline. parse_connspec leaves the syntax to va_parse_connspec and only translates its
 * result; connect_endpoint then repeats try_connect on that Endpoint. Failures travel back as text
 * in err.
 */
#include "conn_address.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "wire/conn_address.h"

namespace drive {

namespace {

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
        if (!s.valid() || connect(s.get(), reinterpret_cast<sockaddr *>(&sun), sizeof sun) != 0) {
            err = std::strerror(errno);
            return -1;
        }
        return s.release();
    }
    addrinfo hints{};
    hints.ai_family = where.kind == Endpoint::Kind::inet ? AF_INET : AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    // An empty host means loopback of the chosen family, so Kind::inet6 without a host connects to
    // "::1".
    const char *host =
        where.host.empty() ? (where.kind == Endpoint::Kind::inet ? "127.0.0.1" : "::1") : where.host.c_str();
    addrinfo *found = nullptr;
    if (int rc = getaddrinfo(host, where.port.c_str(), &hints, &found); rc != 0) {
        err = gai_strerror(rc);
        return -1;
    }
    // Owns the whole result list, so the return from inside the loop frees it too.
    std::unique_ptr<addrinfo, AddrInfoFree> list(found);
    for (addrinfo *ai = found; ai; ai = ai->ai_next) {
        Socket s(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        if (!s.valid()) continue;
        if (connect(s.get(), ai->ai_addr, ai->ai_addrlen) == 0) return s.release();
        // Overwritten by each address that refuses, so the last refusal is the one reported.
        err = std::strerror(errno);
    }
    return -1;
}

}  // namespace

bool parse_connspec(const std::string &spec, Endpoint &out, std::string &err) {
    conn_spec parsed;
    // A non-null result is the error text; out is left untouched then.
    if (const char *why = va_parse_connspec(spec, &parsed)) {
        err = why;
        return false;
    }
    out = Endpoint{};
    switch (parsed.family) {
        case conn_family::local:
            out.kind = Endpoint::Kind::unix_path;
            break;
        case conn_family::inet:
            out.kind = Endpoint::Kind::inet;
            break;
        case conn_family::inet6:
            out.kind = Endpoint::Kind::inet6;
            break;
    }
    out.path = std::move(parsed.path);
    out.host = std::move(parsed.host);
    out.port = std::move(parsed.port);
    return true;
}

Socket connect_endpoint(const Endpoint &where, Clock::time_point deadline, std::string &err) {
    // The deadline is checked after an attempt, so one already past still gets one try. With 120
    // ms left and instant failures, tries come at about 0, 50, 100 and 150 ms. After a success err
    // may still hold an earlier failure.
    for (;;) {
        int fd = try_connect(where, err);
        if (fd >= 0) return Socket(fd);
        if (Clock::now() >= deadline) return Socket();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace drive
