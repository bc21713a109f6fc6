// The engine's view of a socket connection (internal/conn_io.h): the frame
// reader and writer, the run state of runstate.cc, and the end of the
// descriptor.
#include <sys/socket.h>
#include <unistd.h>

#include "internal/conn_io.h"
#include "internal/transport.h"

namespace {

class socket_io final : public conn_io {
  public:
    char *read_cmd(int sd, struct timeval *timeout, char *cmd, size_t *len, const char *name) override {
        return va_rd_cmd(sd, timeout, cmd, len, name);
    }
    int write_cmd(int sd, struct timeval *timeout, int cmd, const char *buf, size_t len) override {
        return va_wr_cmd(sd, timeout, cmd, buf, len);
    }
    bool stop_requested() override { return va_stop() == 2; }
    // The peer sees the end right after the bytes that went out; the
    // descriptor stays open until release, so its number cannot be reused
    // while the connection's thread still holds it.
    void cut(int sd) override {
        if (sd >= 0) (void)shutdown(sd, SHUT_RDWR);
    }
    void release(int sd) override {
        if (sd >= 0) close(sd);
        // Whatever this thread still buffers from the closed socket must not
        // reach the next connection that gets the same descriptor number.
        va_rd_reset();
    }
};

}  // namespace

conn_io &va_socket_io() {
    // Stateless: one for the whole process, never destroyed.
    static socket_io io;
    return io;
}
