// The guard of the filter-side modification calls.
#include "internal/context.h"

int va_sendok(filter_ctx *ctx, int flag) {
    if (ctx == nullptr || ctx->desc == nullptr) return 0;
    // The flag is widened with its sign, as the action bits are stored.
    if (flag != 0 && (static_cast<unsigned long>(static_cast<long>(flag)) & ctx->actions) == 0) return 0;
    return ctx->state == STATE_EOM ? 1 : 0;
}
