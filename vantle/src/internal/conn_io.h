// What the engine needs from the transport of one connection, and all it may
// use of it: read one command frame, write one reply frame now, ask whether
// every connection is to end, and give the connection back at the end. The
// transport owns the descriptor, the deadlines, the read buffer, the polling
// and the wake-up on stop; the engine sees none of them. The socket
// transport is the library's; a test or a fuzz target hands its own to a
// context through filter_ctx::io.
#ifndef VANTLE_INTERNAL_CONN_IO_H
#define VANTLE_INTERNAL_CONN_IO_H

#include <sys/time.h>

#include <cstddef>

#include "internal/context.h"

class conn_io {
  public:
    // One command frame: va_rd_cmd's contract (internal/transport.h). The
    // payload stays the transport's, valid until the next read_cmd or
    // release; a handler that keeps it copies it.
    virtual char *read_cmd(int sd, struct timeval *timeout, char *cmd, size_t *len, const char *name) = 0;
    // One reply frame, written before the call returns: va_wr_cmd's contract.
    virtual int write_cmd(int sd, struct timeval *timeout, int cmd, const char *buf, size_t len) = 0;
    // True once the transport asks every connection to end now.
    virtual bool stop_requested() = 0;
    // The connection is over: close sd (when >= 0) and forget whatever was
    // buffered from it.
    virtual void release(int sd) = 0;
    // A write failed, perhaps part-way through a frame: the peer must see the
    // connection end right there, before release.
    virtual void cut(int sd) { (void)sd; }

  protected:
    ~conn_io() = default;
};

// The library's transport over the connection's socket.
conn_io &va_socket_io();

// The transport of a context: its own, or the socket transport for a
// context that was made without one.
inline conn_io &va_io_of(const filter_ctx *ctx) {
    return ctx->io != nullptr ? *ctx->io : va_socket_io();
}

// Writes one frame on ctx's connection: 0, or the write's failure. After a
// write that failed nothing more goes out on the connection: it is cut at
// once and every later call fails without waiting. A frame refused before
// anything was sent (a payload without bytes, a length no frame can carry)
// leaves the connection as it was.
[[nodiscard]] int va_send(filter_ctx *ctx, int sd, struct timeval *timeout, int cmd, const char *buf,
                          size_t len);

#endif
