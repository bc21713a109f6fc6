// Replies to the mail server, the modification guard, and the teardown of
// macro slots and whole connection contexts.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "internal/alloc.h"
#include "engine/handlers.h"
#include "engine/tables.h"
#include "internal/log.h"
#include "internal/transport.h"
#include "wire/codec.h"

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

constexpr size_t OPT_HEAD = 4 * 3;  // version, actions, protocol flags

void put_be32(char *dst, uint32_t v) {
    vwire::put_be32(reinterpret_cast<unsigned char *>(dst), v);
}

// Appends the set symbol lists (slot number, then the list with its NUL)
// after the head of the negotiation reply. Returns the end offset.
size_t vantle_addsymlist(const filter_ctx *ctx, char *buf, size_t offset, size_t len) {
    for (int i = 0; i < MAX_MACROS; ++i) {
        const char *list = ctx->symbol_lists[i];
        if (list == nullptr) continue;
        if (!(offset + 4 < len)) va_assert_stop("offset + 4 < len", 518, "size_t vantle_addsymlist()");
        put_be32(buf + offset, static_cast<uint32_t>(i));
        offset += 4;
        size_t l = std::strlen(list) + 1;
        if (!(offset + l <= len)) va_assert_stop("offset + l <= len", 524, "size_t vantle_addsymlist()");
        std::memcpy(buf + offset, list, l);
        offset += l;
    }
    return offset;
}

int send_options(int sd, struct timeval *timeout, filter_ctx *ctx) {
    char head[OPT_HEAD];
    put_be32(head, static_cast<uint32_t>(ctx->version));
    put_be32(head + 4, static_cast<uint32_t>(ctx->actions));
    put_be32(head + 8, static_cast<uint32_t>(ctx->flags_to_mta));

    size_t lists = 0;
    bool any = false;
    for (const char *list : ctx->symbol_lists) {
        if (list == nullptr) continue;
        any = true;
        size_t add = 4 + std::strlen(list) + 1;
        if (lists + add < lists) va_assert_stop("len + (4 * 3) > len", 504, "size_t vantle_addsymlist()");
        lists += add;
    }
    if (!any) return va_wr_cmd(sd, timeout, vwire::reply::options, head, OPT_HEAD);

    size_t len = lists;
    if (!(len + (4 * 3) > len)) va_assert_stop("len + (4 * 3) > len", 504, "size_t vantle_addsymlist()");
    len += OPT_HEAD;
    std::unique_ptr<char, va_free_deleter> buf(static_cast<char *>(va_malloc(len)));
    if (!buf) return -1;
    std::memcpy(buf.get(), head, OPT_HEAD);
    size_t used = vantle_addsymlist(ctx, buf.get(), OPT_HEAD, len);
    return va_wr_cmd(sd, timeout, vwire::reply::options, buf.get(), used);
}

// 'y' with the reply text when it fits the verdict (its first byte is the
// verdict's class), else the verdict's bare letter. A used text is spent.
int send_verdict(int sd, struct timeval *timeout, filter_ctx *ctx, char reply_class, char letter) {
    if (ctx->reply == nullptr || ctx->reply[0] != reply_class)
        return va_wr_cmd(sd, timeout, letter, nullptr, 0);
    int r = va_wr_cmd(sd, timeout, vwire::reply::reply_code, ctx->reply, std::strlen(ctx->reply) + 1);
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
            return mta_knows ? 0 : va_wr_cmd(sd, timeout, vwire::reply::go_on, nullptr, 0);
    }

    switch (result) {
        case R_REJECT:
            return send_verdict(sd, timeout, ctx, '5', vwire::reply::reject);
        case R_TEMPFAIL:
            return send_verdict(sd, timeout, ctx, '4', vwire::reply::tempfail);
        case R_NOREPLY:
            return announced_none && !mta_knows ? va_wr_cmd(sd, timeout, vwire::reply::go_on, nullptr, 0) : 0;
        case R_OPTIONS:
            return send_options(sd, timeout, ctx);
        default:
            break;
    }
    if (char letter = plain_letter(result)) return va_wr_cmd(sd, timeout, letter, nullptr, 0);
    return 0;
}

int va_sendok(filter_ctx *ctx, int flag) {
    if (ctx == nullptr || ctx->desc == nullptr) return 0;
    // The flag is widened with its sign, as the action bits are stored.
    if (flag != 0 && (static_cast<unsigned long>(static_cast<long>(flag)) & ctx->actions) == 0) return 0;
    return ctx->state == STATE_EOM ? 1 : 0;
}

void va_clr_macros(filter_ctx *ctx, int m) {
    if (ctx == nullptr) return;
    for (int i = m < 0 ? 0 : m; i < MAX_MACROS; ++i) {
        std::free(ctx->macro_lists[i]);
        ctx->macro_lists[i] = nullptr;
        std::free(ctx->macro_bufs[i]);
        ctx->macro_bufs[i] = nullptr;
    }
}

void va_clr_ctx(filter_ctx *ctx) {
    if (ctx == nullptr) va_assert_stop("ctx != ((void*)0)", 810, "void va_clr_ctx()");
    if (ctx->sd >= 0) {
        close(ctx->sd);
        ctx->sd = -1;
    }
    std::free(ctx->reply);
    ctx->reply = nullptr;
    if (ctx->private_data != nullptr) va_log(LOG_WARNING, "%s: private data not NULL", va_filter_name(ctx));
    va_clr_macros(ctx, 0);
    for (char *&list : ctx->symbol_lists) {
        std::free(list);
        list = nullptr;
    }
    // Whatever this thread still buffers from the closed socket must not
    // reach the next connection that gets the same descriptor number.
    va_rd_reset();
    std::free(ctx);
}
