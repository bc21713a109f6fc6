// The engine's replies to the mail server: the answer to each handled
// command (reply.cc) and the negotiation reply (options_reply.cc). Both write
// through the connection's transport before they return.
#ifndef VANTLE_ENGINE_REPLY_H
#define VANTLE_ENGINE_REPLY_H

#include <sys/time.h>

#include "internal/context.h"

// Answers the mail server for a handler's result: 0 when the reply went out
// or none was due, else the write's failure (or -1 without memory).
[[nodiscard]] int sendreply(int result, int sd, struct timeval *timeout, filter_ctx *ctx);

// The negotiation reply: version, actions, protocol flags for the mail
// server, then the symbol lists the filter set. 0 when it went out.
[[nodiscard]] int va_send_options(int sd, struct timeval *timeout, filter_ctx *ctx);

#endif
