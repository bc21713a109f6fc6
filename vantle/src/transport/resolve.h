// Turns a parsed inet or inet6 specification into the address to bind.
// resolve.cc is the only source of the library that includes <netdb.h>: that
// header defines NO_DATA as a macro, which the engine uses as a constant.
#ifndef VANTLE_TRANSPORT_RESOLVE_H
#define VANTLE_TRANSPORT_RESOLVE_H

#include <sys/socket.h>

#include <string>

#include "wire/conn_address.h"

struct bind_address {
    sockaddr_storage addr{};
    socklen_t len = 0;
};

// Fills *out for spec (family inet or inet6). Returns true, or false with
// *why saying why the host or service was not found.
[[nodiscard]] bool va_resolve(const conn_spec &spec, bind_address *out, std::string *why);

#endif
