// Where a benchmark server listens: a Unix-domain socket in a private
// temporary directory, or a free TCP port on the loopback address.
#ifndef BENCH_COMMON_ENDPOINT_H
#define BENCH_COMMON_ENDPOINT_H

#include <string>

#include "common/unique_fd.h"

namespace bench {

enum class transport { unix_socket, inet };

class endpoint {
  public:
    endpoint() = default;
    endpoint(endpoint &&o) noexcept;
    endpoint &operator=(endpoint &&o) noexcept;
    endpoint(const endpoint &) = delete;
    endpoint &operator=(const endpoint &) = delete;
    ~endpoint();

    // A fresh place to listen. False with a message in err.
    [[nodiscard]] bool make(transport kind, std::string &err);
    // A server that is already listening on `spec` ("unix:PATH" or
    // "inet:PORT@127.0.0.1"); nothing is removed afterwards.
    [[nodiscard]] bool adopt(const std::string &spec, std::string &err);
    // The connection specification the servers take: "unix:PATH" or
    // "inet:PORT@127.0.0.1".
    [[nodiscard]] const std::string &spec() const { return spec_; }
    // A blocking connection to the server; invalid with a message in err.
    [[nodiscard]] unique_fd connect(std::string &err) const;

  private:
    void remove();

    transport kind_ = transport::unix_socket;
    std::string dir_;     // the temporary directory (Unix-domain only)
    std::string path_;    // the socket path (Unix-domain only)
    int port_ = 0;        // inet only
    bool owned_ = false;  // the socket path and directory are ours to remove
    std::string spec_;
};

[[nodiscard]] const char *transport_name(transport kind);

}  // namespace bench

#endif
