// The listening socket of a filter and the rules for a socket file that is
// already in the way.
#ifndef VANTLE_TRANSPORT_LISTEN_SOCKET_H
#define VANTLE_TRANSPORT_LISTEN_SOCKET_H

#include <sys/types.h>

#include <string>

// What to do when a Unix-domain socket path already exists.
enum class existing_path {
    refuse,         // fail
    remove_socket,  // remove it when it is a socket (the remove-socket switch)
    replace_stale,  // remove it when it is a socket nobody listens on
};

// Owns a listening socket; for a Unix-domain socket also the file it made,
// which it removes again (only while the path still names that same file).
class listen_socket {
  public:
    listen_socket() = default;
    listen_socket(const listen_socket &) = delete;
    listen_socket &operator=(const listen_socket &) = delete;
    listen_socket(listen_socket &&other) noexcept;
    listen_socket &operator=(listen_socket &&other) noexcept;
    ~listen_socket() { close(); }

    // Opens, binds and listens as conn says, logging every failure with
    // name. Any socket held before is closed first. Non-blocking.
    [[nodiscard]] bool open(const char *conn, int backlog, const char *name, existing_path policy);
    void close();

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    const std::string &conn() const { return conn_; }

  private:
    int fd_ = -1;
    std::string conn_;
    std::string path_;  // socket file this object made, or empty
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// Hands over the socket that qlfi_opensocket opened for conn (closed when it
// was opened for another specification); an empty object when there is none.
listen_socket va_take_opened_socket(const char *conn);

#endif
