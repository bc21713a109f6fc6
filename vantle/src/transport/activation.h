// Listening sockets inherited from a service manager: LISTEN_PID names this
// process, LISTEN_FDS counts the descriptors passed from 3 on, and the
// optional LISTEN_FDNAMES names them, colon-separated, in the same order.
#ifndef VANTLE_TRANSPORT_ACTIVATION_H
#define VANTLE_TRANSPORT_ACTIVATION_H

#include <string_view>

enum class inherited_match {
    none,   // conn names no inherited socket: open one as usual
    found,  // *fd is the inherited listening socket conn names
    error,  // conn names an inherited socket that cannot serve (logged)
};

// Looks for the inherited socket that conn names: "fd:N" by its number,
// "fd:NAME" by its name, or a Unix-domain path equal to the address an
// inherited socket is bound to. The inherited descriptors stay open for the
// life of the process and belong to the library; *fd is one of them, for
// the caller to duplicate. The first call takes the sockets over: they
// become close-on-exec and the LISTEN_* variables are removed from the
// environment, so that programs the filter starts see neither.
[[nodiscard]] inherited_match va_find_inherited(std::string_view conn, const char *name, int *fd);

#endif
