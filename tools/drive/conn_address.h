// Connecting to a filter by the connection specification a filter listens on.
#ifndef TOOLS_DRIVE_CONN_ADDRESS_H
#define TOOLS_DRIVE_CONN_ADDRESS_H

#include <string>

#include "wire.h"

namespace drive {

// Where a specification points: a Unix-domain path, or a host and port of
// one address family. An empty host means the local machine.
struct Endpoint {
    enum class Kind { unix_path, inet, inet6 } kind = Kind::unix_path;
    std::string path;
    std::string host;
    std::string port;
};

// Parses a specification in the library's own grammar (wire/conn_address.h), so
// that every form a filter listens on can be driven. Returns false with the
// parser's reason in err for a malformed specification.
[[nodiscard]] bool parse_connspec(const std::string &spec, Endpoint &out, std::string &err);

// Connects, trying again until deadline while the filter is not listening
// yet. An unopened socket with a message in err when it never succeeded.
[[nodiscard]] Socket connect_endpoint(const Endpoint &where, Clock::time_point deadline, std::string &err);

}  // namespace drive

#endif
