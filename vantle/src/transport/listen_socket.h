// The listening socket of a filter and the rules for a socket file that is
// already in the way.
#ifndef VANTLE_TRANSPORT_LISTEN_SOCKET_H
#define VANTLE_TRANSPORT_LISTEN_SOCKET_H

#include <sys/types.h>

#include <string>

// Mode and group that a Unix-domain socket file gets before it listens.
struct socket_mode {
    bool set = false;
    mode_t mode = 0;
    gid_t group = static_cast<gid_t>(-1);  // -1: the group bind gave it
};

// Owns a listening socket; for a Unix-domain socket also the file it made,
// which it removes again (only while the path still names that same file).
//
// A socket file already at the path is replaced only when nobody listens on
// it; a file of any other kind is never touched.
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
    [[nodiscard]] bool open(const char *conn, int backlog, const char *name, const socket_mode &mode);
    void close();

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    const std::string &conn() const { return conn_; }

  private:
    int fd_ = -1;
    std::string conn_;
    std::string path_;  // socket file this object made, or empty
    std::string name_;  // the filter's name, for the log line of a failed removal
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// Hands over the socket that qlfi_opensocket opened for conn (closed when it
// was opened for another specification); an empty object when there is none.
listen_socket va_take_opened_socket(const char *conn);

// The mode set with qlfi_setsockmode, for sockets opened from now on.
void va_setsockmode(mode_t mode, gid_t group);
socket_mode va_sockmode();

#endif
