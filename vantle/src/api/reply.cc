// Reply texts a filter sets for its next rejection or temporary failure. The
// engine sends the text in place of the bare verdict and frees it; a text
// set here replaces any earlier one.
#include <cstdarg>
#include <string>
#include <string_view>

#include "api/boundary.h"
#include "api/text_rules.h"
#include "internal/context.h"

namespace {

using namespace va_api;

constexpr int kMaxReplyLines = 32;

// rcode must be valid; xcode and each text piece optional but clean.
[[nodiscard]] bool valid_codes(const char *rcode, const char *xcode) {
    if (rcode == nullptr || !valid_rcode(rcode)) return false;
    return !given(xcode) || valid_xcode(xcode, rcode[0]);
}

[[nodiscard]] int store_reply(filter_ctx *ctx, std::string_view text) {
    CBlock block = c_copy(text);
    if (!block) return -1;
    c_replace(ctx->reply, std::move(block));
    return 0;
}

// "rcode" + separator + "xcode " (when given) + line.
void append_line(std::string &out, const char *rcode, char sep, const char *xcode, const char *line) {
    out.append(rcode);
    out.push_back(sep);
    if (given(xcode)) {
        out.append(xcode);
        out.push_back(' ');
    }
    out.append(line);
}

}  // namespace

int qlfi_setreply(filter_ctx *ctx, const char *rcode, const char *xcode, const char *message) {
    if (ctx == nullptr || !valid_codes(rcode, xcode)) return -1;
    if (given(message) && !no_line_break(message)) return -1;
    return guarded([&] {
        std::string text(rcode);
        if (given(xcode)) text.append(" ").append(xcode);
        if (given(message)) text.append(" ").append(message);
        return store_reply(ctx, text);
    });
}

int qlfi_setmlreply(filter_ctx *ctx, const char *rcode, const char *xcode, ...) {
    if (ctx == nullptr || !valid_codes(rcode, xcode)) return -1;
    // One slot more than allowed, so that a 33rd line is seen and refused
    // rather than silently cut off.
    const char *lines[kMaxReplyLines + 1];
    int count = 0;
    va_list ap;
    va_start(ap, xcode);
    while (count <= kMaxReplyLines) {
        const char *line = va_arg(ap, const char *);
        if (line == nullptr) break;
        lines[count++] = line;
    }
    va_end(ap);
    if (count == 0 || count > kMaxReplyLines) return -1;
    for (int i = 0; i < count; ++i)
        if (!no_line_break(lines[i])) return -1;
    return guarded([&] {
        std::string text;
        for (int i = 0; i < count; ++i) {
            bool last = i + 1 == count;
            append_line(text, rcode, last ? ' ' : '-', xcode, lines[i]);
            if (!last) text.append("\r\n");
        }
        return store_reply(ctx, text);
    });
}

int qlfi_clearreply(filter_ctx *ctx) {
    if (ctx == nullptr) return -1;
    c_replace(ctx->reply, CBlock());
    return 0;
}
