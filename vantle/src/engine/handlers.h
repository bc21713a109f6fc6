// The command handlers, the reply writer and the small helpers they share.
// Internal to the engine; the transport and the filter-side calls go through
// internal/context.h instead.
#ifndef VANTLE_ENGINE_HANDLERS_H
#define VANTLE_ENGINE_HANDLERS_H

#include <sys/time.h>

#include <cstdlib>

#include "internal/context.h"

// One handler per row of the command table. Each takes the command's
// arguments and returns a result code (R_* of either header).
using cmd_handler = int (*)(cmd_args *args);

int st_abortfct(cmd_args *args);
int st_macros(cmd_args *args);
int st_bodychunk(cmd_args *args);
int st_connectinfo(cmd_args *args);
int st_bodyend(cmd_args *args);
int st_helo(cmd_args *args);
int st_header(cmd_args *args);
int st_sender(cmd_args *args);
int st_optionneg(cmd_args *args);
int st_eoh(cmd_args *args);
int st_quit(cmd_args *args);
int st_data(cmd_args *args);
int st_rcpt(cmd_args *args);
int st_unknown(cmd_args *args);

// Answers the mail server for a handler's result: 0 when the reply went out
// or none was due, else the write's failure (or -1 without memory).
[[nodiscard]] int sendreply(int result, int sd, struct timeval *timeout, filter_ctx *ctx);

// The wait limit handed to every read and write: timeout seconds, 0 us.
inline struct timeval va_wait_limit(const filter_ctx *ctx) {
    struct timeval tv {};
    tv.tv_sec = static_cast<time_t>(ctx->timeout);
    return tv;
}

// The first word of every log line of a connection.
inline const char *va_filter_name(const filter_ctx *ctx) {
    return ctx != nullptr && ctx->desc != nullptr && ctx->desc->xxfi_name != nullptr ? ctx->desc->xxfi_name
                                                                                     : "Unknown";
}

// A message is under way in these states: leaving one of them early owes
// the filter an abort callback.
inline bool va_in_message(int state) {
    return state >= STATE_SENDER && state <= STATE_BODY;
}

// The C library's assertion report (program: engine:LINE: ROUTINE:
// Assertion `EXPR' failed.), then abort. Declared here because <assert.h>
// hides the declaration in NDEBUG builds, and these stops must stay.
extern "C" void __assert_fail(const char *assertion, const char *file, unsigned int line,
                              const char *function) noexcept __attribute__((__noreturn__));
[[noreturn]] inline void va_assert_stop(const char *expr, unsigned int line, const char *routine) {
    __assert_fail(expr, "engine", line, routine);
}

// free() as a deleter for the heap blocks that cross the C boundary.
struct va_free_deleter {
    void operator()(void *p) const noexcept { std::free(p); }
};

#endif
