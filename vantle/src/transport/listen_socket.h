// The listening socket of a filter and the rules for a socket file that is
// already in the way.
#ifndef VANTLE_TRANSPORT_LISTEN_SOCKET_H
#define VANTLE_TRANSPORT_LISTEN_SOCKET_H

#include <sys/types.h>

#include <string>

#include <ql_internal/owners.h>

// Mode and group that a Unix-domain socket file gets before it listens.
struct socket_mode {
    bool set = false;
    mode_t mode = 0;
    gid_t group = static_cast<gid_t>(-1);  // -1: the group bind gave it
};

// A socket file this process made: its directory (held open, so that a later
// chdir cannot send the removal elsewhere) and its name there, the identity
// of the file bind made, and the lock file beside it, PATH.lock, held while
// the socket listens so that a second instance cannot decide at the same
// time that nobody listens and replace it.
struct socket_file {
    ql::UniqueFd dir;
    std::string base;   // the socket's name in dir
    std::string shown;  // the path as configured, for log lines
    std::string name;   // the filter's name, for log lines
    bool made = false;  // dev and ino name the file bind made
    dev_t dev = 0;
    ino_t ino = 0;
    ql::UniqueFd lock;
};

// Owns a listening socket; for a Unix-domain socket also the file it made.
// A socket file already at the path is replaced only when nobody listens on
// it; a file of any other kind is never touched. A socket inherited from a
// service manager is served as it is: its file is never moded or removed.
class listen_socket {
  public:
    listen_socket() = default;
    listen_socket(listen_socket &&) noexcept = default;
    listen_socket &operator=(listen_socket &&) noexcept = default;
    // Closes the descriptors only. The file is removed by close(), where the
    // process decides to stop; a parent that forks and exits (its static
    // objects going with it) leaves the file to the child that serves.
    ~listen_socket() = default;

    // Opens, binds and listens as conn says, logging every failure with
    // name. Any socket held before is closed first. Non-blocking.
    [[nodiscard]] bool open(const char *conn, int backlog, const char *name, const socket_mode &mode);
    // Stops listening; removes the socket file this object made (while the
    // path still names that same file) and its lock file.
    void close();

    int fd() const { return sock_.get(); }
    bool is_open() const { return sock_.valid(); }
    const std::string &conn() const { return conn_; }

  private:
    [[nodiscard]] bool open_local(const std::string &path, const char *conn, int backlog, const char *name,
                                  const socket_mode &mode);

    ql::UniqueFd sock_;
    std::string conn_;
    socket_file file_;
};

// Hands over the socket that qlfi_opensocket opened for conn (closed when it
// was opened for another specification); an empty object when there is none.
listen_socket va_take_opened_socket(const char *conn);

// The mode set with qlfi_setsockmode, for sockets opened from now on.
void va_setsockmode(mode_t mode, gid_t group);
socket_mode va_sockmode();

// Test seam: called at two moments of opening a Unix-domain socket file, so
// that a test can run a second instance's or an attacker's step exactly
// there. nullptr (the default) calls nothing.
enum class open_step {
    replacing_stale,  // nobody listens on the old file; it is about to go
    bound,            // bind made the file; nothing has looked at it yet
    checked,          // the file was found to be the one bind made; its
                      // mode is not set yet
};
using open_hook = void (*)(open_step step, const char *path);
void va_set_open_hook(open_hook hook);

#endif
