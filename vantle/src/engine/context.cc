// The teardown of macro slots and of whole connection contexts.
#include <cstdlib>

#include "engine/common.h"
#include "internal/conn_io.h"
#include "internal/log.h"

void va_clr_slot(filter_ctx *ctx, int slot) {
    std::free(ctx->macro_lists[slot]);
    ctx->macro_lists[slot] = nullptr;
    ctx->macro_sizes[slot] = 0;
}

void va_clr_macros(filter_ctx *ctx, int m) {
    if (ctx == nullptr) return;
    for (int i = m < 0 ? 0 : m; i < MAX_MACROS; ++i) va_clr_slot(ctx, i);
}

void va_clr_ctx(filter_ctx *ctx) {
    if (ctx == nullptr) va_assert_stop("ctx != ((void*)0)", 810, "void va_clr_ctx()");
    // The transport closes the descriptor and drops what it buffered from it.
    va_io_of(ctx).release(ctx->sd);
    ctx->sd = -1;
    std::free(ctx->reply);
    ctx->reply = nullptr;
    if (ctx->private_data != nullptr) va_log(LOG_WARNING, "%s: private data not NULL", va_filter_name(ctx));
    va_clr_macros(ctx, 0);
    for (char *&list : ctx->symbol_lists) {
        std::free(list);
        list = nullptr;
    }
    std::free(ctx);
}
