/*
 * Builds a Unix datagram address from the environment on each call and sends the state line once
 * over a fresh socket. An unset or empty variable returns silently; later failures end in a log
 * line, as the caller gets no result.
 */
#include "transport/notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "internal/log.h"
#include <ql_internal/owners.h>

void va_notify(const char *state, const char *name) {
    const char *where = getenv("NOTIFY_SOCKET");
    if (where == nullptr || *where == '\0') return;
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    size_t len = strlen(where);
    // Equality is refused too: a path needs one more byte for its NUL, which the zeroed struct
    // supplies.
    if (len >= sizeof sun.sun_path) {
        va_log(LOG_WARNING, "%s: NOTIFY_SOCKET %s: path too long", name, where);
        return;
    }
    memcpy(sun.sun_path, where, len);
    // An abstract address has no terminating NUL; its length says where it
    // ends. A path's length includes the NUL.
    if (where[0] == '@')
        sun.sun_path[0] = '\0';
    else
        ++len;
    // "@ab" counts 3 bytes after the family field, "/ab" counts 4.
    auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    ql::UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid() || sendto(fd.get(), state, strlen(state), MSG_NOSIGNAL,
                              reinterpret_cast<sockaddr *>(&sun), addr_len) < 0)
        va_log(LOG_WARNING, "%s: NOTIFY_SOCKET %s: cannot send %s: %s", name, where, state, strerror(errno));
}
