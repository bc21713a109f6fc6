// Every frame the library writes to the mail server goes through va_send.
// A write that fails may have sent part of a frame (a peer that stops
// reading in the middle of a replaced body); whatever came next would be
// read as the rest of it, and its length taken from arbitrary bytes. So the
// first failure ends the connection's writing for good and cuts the
// connection at once, and later writes fail without waiting out a time-out
// of their own.
#include <cstdint>

#include "internal/conn_io.h"

int va_send(filter_ctx *ctx, int sd, struct timeval *timeout, int cmd, const char *buf, size_t len) {
    if ((len > 0 && buf == nullptr) || len >= UINT32_MAX) return -1;
    if (ctx->write_failed) return -1;
    conn_io &io = va_io_of(ctx);
    int rc = io.write_cmd(sd, timeout, cmd, buf, len);
    if (rc == 0) return 0;
    ctx->write_failed = true;
    io.cut(sd);
    return rc;
}
