// The connection specification of a filter: which socket it listens on, and
// which one a mail server side (vantle-drive, the tests) connects to. One
// grammar for both:
//
//   unix:PATH, local:PATH, or a bare PATH        Unix-domain socket
//   inet:PORT, inet:HOST:PORT, inet:[HOST]:PORT,
//   inet:PORT@HOST or inet:PORT@[HOST]           IPv4
//   inet6:PORT, inet6:[HOST]:PORT, inet6:PORT@HOST or inet6:PORT@[HOST]  IPv6
//
// Parsing is pure text work; names are looked up later (the library's
// transport/resolve.h, the driver's connect).
#ifndef VANTLE_WIRE_CONN_ADDRESS_H
#define VANTLE_WIRE_CONN_ADDRESS_H

#include <string>
#include <string_view>

enum class conn_family { local, inet, inet6 };

struct conn_spec {
    conn_family family = conn_family::local;
    std::string path;  // local: the socket file
    std::string host;  // inet, inet6: empty means every local address
    std::string port;  // inet, inet6: 1..65535 in digits, or a service name
};

// Parses text into *out. Returns nullptr, or a short constant text saying
// what is wrong ("unknown protocol", "bad port", "path too long", ...);
// *out is unspecified then.
[[nodiscard]] const char *va_parse_connspec(std::string_view text, conn_spec *out);

#endif
