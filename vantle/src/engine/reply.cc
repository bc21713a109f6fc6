// The answer to each handled command: a verdict letter, a reply text, the
// negotiation reply, a continue on the filter's behalf, or nothing.
#include <cstdlib>
#include <cstring>

#include "engine/common.h"
#include "engine/reply.h"
#include "engine/tables.h"
#include "internal/conn_io.h"
#include "internal/log.h"
#include "wire/protocol.h"

namespace {

// The plain one-letter reply of each result that has one; 0 for none.
struct plain_reply {
    int result;
    char letter;
};
constexpr plain_reply plain_replies[] = {
    {R_CONTINUE, vwire::reply::go_on},    {R_REJECT, vwire::reply::reject},
    {R_TEMPFAIL, vwire::reply::tempfail}, {R_DISCARD, vwire::reply::discard},
    {R_ACCEPT, vwire::reply::accept},     {R_SKIP, vwire::reply::skip},
};

char plain_letter(int result) {
    for (const auto &row : plain_replies)
        if (row.result == result) return row.letter;
    return 0;
}

// Results that carry a verdict for the mail server. When the filter
// announced that it does not answer the current step, none of them may
// reach the mail server as such.
bool is_verdict(int result) {
    return plain_letter(result) != 0 || result == R_OPTIONS;
}

// 'y' with the reply text when it fits the verdict (its first byte is the
// verdict's class), else the verdict's bare letter. A used text is spent.
int send_verdict(int sd, struct timeval *timeout, filter_ctx *ctx, char reply_class, char letter) {
    if (ctx->reply == nullptr || ctx->reply[0] != reply_class)
        return va_send(ctx, sd, timeout, letter, nullptr, 0);
    int r = va_send(ctx, sd, timeout, vwire::reply::reply_code, ctx->reply, std::strlen(ctx->reply) + 1);
    std::free(ctx->reply);
    ctx->reply = nullptr;
    return r;
}

}  // namespace

int sendreply(int result, int sd, struct timeval *timeout, filter_ctx *ctx) {
    unsigned long step = va_step_bit(ctx->state);
    bool announced_none = step != 0 && (ctx->flags & step) != 0;
    bool mta_knows = (ctx->mta_flags & step) != 0;

    if (announced_none && result != R_NOREPLY) {
        if (result >= 0 && result <= 19)
            va_log(LOG_ERR, "%s: vantle claimed not to reply in state %d but did anyway %d",
                   va_filter_name(ctx), ctx->state, result);
        // The mail server either expects nothing here or a bare continue;
        // the filter's own verdict never reaches it.
        if (is_verdict(result))
            return mta_knows ? 0 : va_send(ctx, sd, timeout, vwire::reply::go_on, nullptr, 0);
    }

    switch (result) {
        case R_REJECT:
            return send_verdict(sd, timeout, ctx, '5', vwire::reply::reject);
        case R_TEMPFAIL:
            return send_verdict(sd, timeout, ctx, '4', vwire::reply::tempfail);
        case R_NOREPLY:
            return announced_none && !mta_knows ? va_send(ctx, sd, timeout, vwire::reply::go_on, nullptr, 0)
                                                : 0;
        case R_OPTIONS:
            return va_send_options(sd, timeout, ctx);
        default:
            break;
    }
    if (char letter = plain_letter(result)) return va_send(ctx, sd, timeout, letter, nullptr, 0);
    return 0;
}
