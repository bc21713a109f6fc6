// The socket transport: framing on a descriptor, the run state, the listener
// and the entry calls it serves. The engine does not use these; it reaches
// a connection through internal/conn_io.h.
#ifndef VANTLE_INTERNAL_TRANSPORT_H
#define VANTLE_INTERNAL_TRANSPORT_H

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "internal/context.h"
#include "wire/protocol.h"

// Read failure codes (command byte with a NULL payload); all below 32.
inline constexpr char VA_RD_EOF = 1;      // peer closed the connection
inline constexpr char VA_RD_TIMEOUT = 2;  // the deadline passed
inline constexpr char VA_RD_IOERR = 3;    // read/poll failed
inline constexpr char VA_RD_BADLEN = 4;   // frame length 0 or above VA_FRAME_MAX
inline constexpr char VA_RD_NOMEM = 5;    // payload could not be allocated
inline constexpr char VA_RD_STOPPED = 6;  // the transport's run state became 2

// Largest frame (letter + payload) accepted from the mail server.
inline constexpr uint32_t VA_FRAME_MAX = vwire::kFrameMax;

// Reads one command frame. Returns the payload or NULL for an empty payload
// or a failure; *cmd holds the letter or a code < 32. The payload belongs to
// the calling thread's read buffer and stays valid until the thread's next
// va_rd_cmd or va_rd_reset; a NUL follows its last byte, so that no payload
// can be read past its end as a string.
char *va_rd_cmd(int sd, struct timeval *timeout, char *cmd, size_t *len, const char *name);
// Writes one reply frame; 0 on success. Does not take the payload.
int va_wr_cmd(int sd, struct timeval *timeout, int cmd, const char *buf, size_t len);
// Discards what the calling thread's read buffer holds: called when a
// connection starts and ends on a thread.
void va_rd_reset();

// Run state: 0 running, 1 graceful stop (no new connections), 2 end now.
int va_stop();
void va_stop_vantles(int how);
// Makes the wake-up pipes that waits poll to see a stop; qlfi_main calls it
// before it serves. False (errno set) when they cannot be made.
[[nodiscard]] bool va_run_prepare();
// Read end of a pipe that becomes readable once the run state is 2; waits in
// the transport poll it alongside their socket. -1 when it cannot be made.
int va_wake_fd();
// Back to the running state (a new qlfi_main in the same process).
void va_run_reset();

int va_listener(const char *conn, int dbg, filter_desc *desc, int64_t timeout, int backlog);
// How long a stop waits for live connections before it ends them (seconds,
// 0 for no bound); read when the listener stops.
void va_setstoptimeout(int seconds);
int va_opensocket(const char *conn, int backlog, int dbg, int rmsocket, filter_desc *desc);
int va_control_startup(const char *name);
void va_clean_signals();

#endif
