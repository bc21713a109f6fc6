// The filter's own per-connection pointer. The library only carries it: the
// filter frees what it points to, and va_clr_ctx warns when it was left set.
#include "internal/context.h"

int qlfi_setpriv(filter_ctx *ctx, void *data) {
    if (ctx == nullptr) return -1;
    ctx->private_data = data;
    return 0;
}

void *qlfi_getpriv(filter_ctx *ctx) {
    return ctx == nullptr ? nullptr : ctx->private_data;
}
