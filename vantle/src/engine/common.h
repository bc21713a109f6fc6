// Small helpers that every part of the engine shares.
#ifndef VANTLE_ENGINE_COMMON_H
#define VANTLE_ENGINE_COMMON_H

#include <sys/time.h>

#include "internal/context.h"

// The wait limit handed to every read and write: timeout seconds, 0 us, in
// *tv; NULL, no limit at all, for a time-out of 0.
inline struct timeval *va_wait_limit(const filter_ctx *ctx, struct timeval *tv) {
    if (ctx->timeout == 0) return nullptr;
    *tv = {};
    tv->tv_sec = static_cast<time_t>(ctx->timeout);
    return tv;
}

// Empties one macro slot (list, bytes and their count).
void va_clr_slot(filter_ctx *ctx, int slot);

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

#endif
