/*
 * Finds a listening socket that the parent process passed in through the LISTEN_* environment
 * variables, so that it can be used in place of a newly opened one. The first lookup reads the
 * environment into a process-wide list and clears the variables; later lookups search that list
 * under the same mutex. A connection string selects an entry either by "fd:" and a number or name,
 * or by the Unix-domain path the socket is bound to. The chosen descriptor is checked to be a
 * listening stream before it is handed out.
 */
#include "transport/activation.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "internal/log.h"
#include "wire/conn_address.h"

namespace {
// Inherited descriptors follow the three standard streams, so a count of 2 means descriptors 3 and
// 4.
constexpr int kFirstFd = 3;
// More would be a mistake in the environment, not a real service.
constexpr int kMaxFds = 1024;
constexpr std::string_view kFdPrefix = "fd:";

struct inherited {
    int fd;
    std::string name;
};

std::mutex taken_mutex;
bool taken = false;
std::vector<inherited> sockets;

// The whole text must be one decimal number: "12x", "+3", a leading space or an overflowing value
// fails, though *out may already be written for "12x".
bool parse_int(const char *text, long *out) {
    if (text == nullptr || *text == '\0') return false;
    std::string_view s(text);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    return ec == std::errc() && end == s.data() + s.size();
}

// LISTEN_FDNAMES, split at the colons; missing names are empty.
std::vector<std::string> split_names(const char *names, size_t count) {
    std::vector<std::string> out;
    std::string_view rest = names != nullptr ? names : "";
    while (!rest.empty() && out.size() < count) {
        size_t colon = rest.find(':');
        out.emplace_back(rest.substr(0, colon));
        // With a count of 3, "a::b" gives "a", "" and "b", while "a" gives "a" and two empty
        // names.
        rest = colon == rest.npos ? std::string_view() : rest.substr(colon + 1);
    }
    out.resize(count);
    return out;
}

void take_over() {
    long pid = 0, count = 0;
    // Meant for another process (the variables went through a fork or an
    // exec without being cleared): not ours to use or to remove.
    if (!parse_int(getenv("LISTEN_PID"), &pid) || pid != static_cast<long>(getpid())) return;
    if (parse_int(getenv("LISTEN_FDS"), &count) && count >= 1 && count <= kMaxFds) {
        std::vector<std::string> names = split_names(getenv("LISTEN_FDNAMES"), static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            int fd = kFirstFd + i;
            int flags = fcntl(fd, F_GETFD);
            // A closed descriptor is skipped, but i still advances, so later names stay with their
            // own descriptors.
            if (flags < 0) continue;
            (void)fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
            sockets.push_back({fd, std::move(names[static_cast<size_t>(i)])});
        }
    }
    // Reached for an unusable count too; programs started later do not see the variables.
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
}

bool is_listening_stream(int fd) {
    int type = 0, accepting = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
    len = sizeof accepting;
    return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) == 0 && accepting != 0;
}

// The path a Unix-domain socket is bound to; empty for anything else.
std::string bound_path(int fd) {
    sockaddr_un sun{};
    socklen_t len = sizeof sun;
    // Unnamed sockets fail the length test, and abstract ones start with a NUL byte.
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&sun), &len) != 0 || sun.sun_family != AF_UNIX ||
        len <= offsetof(sockaddr_un, sun_path) || sun.sun_path[0] == '\0')
        return {};
    return std::string(sun.sun_path, strnlen(sun.sun_path, len - offsetof(sockaddr_un, sun_path)));
}

const inherited *by_reference(std::string_view ref) {
    // Unnamed sockets have the empty name; "fd:" names none of them.
    if (ref.empty()) return nullptr;
    long number = 0;
    std::string text(ref);
    // A reference that parses as a number matches descriptors only, so a socket named "5" cannot
    // be found by that name.
    bool numeric = parse_int(text.c_str(), &number);
    for (const inherited &s : sockets)
        if (numeric ? s.fd == number : s.name == ref) return &s;
    return nullptr;
}

const inherited *by_path(std::string_view conn) {
    conn_spec spec;
    if (va_parse_connspec(conn, &spec) != nullptr || spec.family != conn_family::local) return nullptr;
    for (const inherited &s : sockets)
        if (bound_path(s.fd) == spec.path) return &s;
    return nullptr;
}
}  // namespace

inherited_match va_find_inherited(std::string_view conn, const char *name, int *fd) {
    std::lock_guard<std::mutex> lock(taken_mutex);
    if (!taken) {
        take_over();
        // Set even when nothing was taken over, so the environment is read once; the list then
        // stays unchanged and pointers into it remain valid.
        taken = true;
    }
    const bool by_fd = conn.substr(0, kFdPrefix.size()) == kFdPrefix;
    const inherited *s = by_fd ? by_reference(conn.substr(kFdPrefix.size())) : by_path(conn);
    if (s == nullptr) {
        // An unmatched path is an ordinary result and is not logged, whereas "fd:" asks for an
        // inherited socket explicitly.
        if (!by_fd) return inherited_match::none;
        std::string shown(conn);
        va_log(LOG_ERR, "%s: %s: no such inherited socket", name, shown.c_str());
        return inherited_match::error;
    }
    if (!is_listening_stream(s->fd)) {
        std::string shown(conn);
        va_log(LOG_ERR, "%s: %s: inherited descriptor %d is not a listening stream socket", name,
               shown.c_str(), s->fd);
        return inherited_match::error;
    }
    *fd = s->fd;
    return inherited_match::found;
}
