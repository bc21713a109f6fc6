// Option negotiation: the first command of every connection settles the
// protocol version, the actions the filter may take, the steps the mail
// server may leave out and the steps the filter does not answer.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "engine/handlers.h"
#include "engine/tables.h"
#include "internal/log.h"
#include "wire/codec.h"

namespace {

constexpr int LIB_VERSION = vwire::kVersion;  // this library's protocol version
constexpr int MIN_VERSION = vwire::kVersionMin;
constexpr size_t OPTNEG_LEN = 12;
constexpr unsigned long DEFAULT_ACTIONS = vwire::action::offer_default;
constexpr unsigned long DEFAULT_FLAGS = vwire::flag::offer_default;

// The 32-bit values of the payload are stored widened with their sign.
unsigned long widen(uint32_t v) {
    return static_cast<unsigned long>(static_cast<long>(static_cast<int32_t>(v)));
}

uint32_t get_be32(const char *p) {
    return vwire::get_be32(reinterpret_cast<const unsigned char *>(p));
}

// Comparisons with the mail server's offer look at the low 32 bits only.
uint32_t lo32(unsigned long v) {
    return static_cast<uint32_t>(v);
}

bool lacks(unsigned long wanted, unsigned long offered) {
    return (lo32(wanted) & ~lo32(offered)) != 0;
}

// The filter would not answer steps the mail server does not know it may
// leave unanswered: keep those bits for the filter (the library answers in
// its place) but do not announce them.
void drop_unoffered_nr_bits(filter_ctx *ctx) {
    if (!lacks(ctx->flags_to_mta, ctx->mta_flags)) return;
    for (int bit = 0; bit < 32; ++bit) {
        unsigned long b = 1UL << bit;
        if ((NR_ALL & b) != 0 && (ctx->mta_flags & b) == 0) ctx->flags_to_mta &= ~b;
    }
}

// Asks a filter of version 5 or later what it wants; false on a refusal.
bool ask_filter(filter_ctx *ctx) {
    const filter_desc *d = ctx->desc;
    unsigned long m_actions = ctx->mta_actions;
    unsigned long m_flags = ctx->mta_flags | NR_ALL;
    unsigned long p_actions = ctx->mta_actions;
    unsigned long p_flags = ctx->flags | (ctx->mta_flags & FLAG_CARRIED_OVER);
    unsigned long p_reserved2 = 0;
    unsigned long p_reserved3 = 0;
    int r =
        d->xxfi_negotiate(ctx, m_actions, m_flags, 0, 0, &p_actions, &p_flags, &p_reserved2, &p_reserved3);
    switch (r) {
        case R_CONTINUE:
            ctx->actions = p_actions;
            ctx->flags = p_flags;
            ctx->flags_to_mta = p_flags;
            break;
        case R_ALL_OPTS:
            ctx->actions = ctx->mta_actions;
            ctx->flags_to_mta = ctx->flags | (ctx->mta_flags & FLAG_CARRIED_OVER);
            break;
        default:
            va_log(
                LOG_ERR,
                "%s: st_optionneg[%ld]: xxfi_negotiate returned %d (protocol options=0x%lx, actions=0x%lx)",
                va_filter_name(ctx), static_cast<long>(ctx->conn_id), r, ctx->mta_flags, ctx->mta_actions);
            return false;
    }
    drop_unoffered_nr_bits(ctx);
    return true;
}

}  // namespace

int st_optionneg(cmd_args *args) {
    filter_ctx *ctx = args->ctx;
    const filter_desc *d = ctx->desc;
    if (d == nullptr) return R_CONTINUE;
    const char *name = va_filter_name(ctx);
    long conn = static_cast<long>(ctx->conn_id);

    va_clr_macros(ctx, 0);
    ctx->lib_version = LIB_VERSION;
    if (args->len < OPTNEG_LEN || args->buf == nullptr) {
        va_log(LOG_ERR, "%s: st_optionneg[%ld]: len too short %d < %d", name, conn,
               static_cast<int>(args->len), static_cast<int>(OPTNEG_LEN));
        return R_ABORT;
    }
    const char *buf = args->buf;
    auto v = static_cast<int32_t>(get_be32(buf));
    if (v < MIN_VERSION) {
        va_log(LOG_ERR, "%s: st_optionneg[%ld]: protocol version too old %d < %d", name, conn,
               static_cast<int>(v), MIN_VERSION);
        return R_ABORT;
    }
    ctx->mta_version = v;
    ctx->version = v < LIB_VERSION ? v : LIB_VERSION;

    uint32_t raw_actions = get_be32(buf + 4);
    uint32_t raw_flags = get_be32(buf + 8);
    ctx->mta_actions = raw_actions == 0 ? DEFAULT_ACTIONS : widen(raw_actions);
    ctx->mta_flags = raw_flags == 0 ? DEFAULT_FLAGS : widen(raw_flags) & ~INTERNAL_FLAGS;
    ctx->actions = d->xxfi_flags;

    if (d->xxfi_version >= 5 && d->xxfi_negotiate != nullptr) {
        if (!ask_filter(ctx)) return R_ABORT;
    } else {
        ctx->flags_to_mta = ctx->flags;
    }

    if (lacks(ctx->actions, ctx->mta_actions)) {
        va_log(LOG_ERR, "%s: st_optionneg[%ld]: 0x%lx does not fulfill action requirements 0x%x", name, conn,
               ctx->mta_actions, lo32(ctx->actions));
        return R_ABORT;
    }
    if (lacks(ctx->flags_to_mta, ctx->mta_flags)) {
        // Skipping DATA or unrecognised commands is something the filter can
        // live without being granted: the states stay skippable for it.
        if ((ctx->mta_flags & NO_DATA) == 0) ctx->flags_to_mta &= ~NO_DATA;
        if ((ctx->mta_flags & NO_UNRECOGNISED) == 0) ctx->flags_to_mta &= ~NO_UNRECOGNISED;
        if (lacks(ctx->flags_to_mta, ctx->mta_flags)) {
            va_log(LOG_ERR, "%s: st_optionneg[%ld]: 0x%lx does not fulfill protocol requirements 0x%x", name,
                   conn, ctx->mta_flags, lo32(ctx->flags_to_mta));
            return R_ABORT;
        }
    }

    fix_stm(ctx);
    if (ctx->dbg >= 4)
        printf("[%lu] vantle_negotiate: mta_actions=0x%lx, mta_flags=0x%lx actions=0x%lx, flags=0x%lx\n",
               ctx->conn_id, ctx->mta_actions, ctx->mta_flags, ctx->actions, ctx->flags);
    ctx->flags_to_mta &= ~INTERNAL_FLAGS;
    return R_OPTIONS;
}

// <netdb.h> defines NO_DATA as a macro; had it been pulled in, the tests
// above would silently use its value instead of the protocol bit.
#ifdef NO_DATA
#error "<netdb.h> must not be included by the engine"
#endif
