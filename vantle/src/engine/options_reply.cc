// The negotiation reply: the settled version, actions and protocol flags,
// followed by the symbol lists the filter asked the mail server for.
#include <cstdint>
#include <cstring>
#include <memory>

#include <ql_internal/owners.h>

#include "engine/common.h"
#include "engine/reply.h"
#include "internal/alloc.h"
#include "internal/conn_io.h"
#include "wire/codec.h"

namespace {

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

}  // namespace

int va_send_options(int sd, struct timeval *timeout, filter_ctx *ctx) {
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
    if (!any) return va_send(ctx, sd, timeout, vwire::reply::options, head, OPT_HEAD);

    size_t len = lists;
    if (!(len + (4 * 3) > len)) va_assert_stop("len + (4 * 3) > len", 504, "size_t vantle_addsymlist()");
    len += OPT_HEAD;
    ql::MallocPtr<char> buf(static_cast<char *>(va_malloc(len)));
    if (!buf) return -1;
    std::memcpy(buf.get(), head, OPT_HEAD);
    size_t used = vantle_addsymlist(ctx, buf.get(), OPT_HEAD, len);
    return va_send(ctx, sd, timeout, vwire::reply::options, buf.get(), used);
}
