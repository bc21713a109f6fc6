// Macro values the mail server sent, and the macro names a filter asks it to
// send. Values live in the context's macro slots (filled by the engine);
// symbol lists travel once, in the negotiation reply.
#include <array>
#include <string_view>

#include "api/boundary.h"
#include "api/text_rules.h"
#include "internal/context.h"

namespace {

using namespace va_api;

// Latest stage first, so that a macro the server sent again later (say
// {i} at end of message) wins over its earlier value.
constexpr std::array<int, MAX_MACROS> kSearchOrder = {MACRO_EOM,    MACRO_EOH,  MACRO_DATA,   MACRO_RCPT,
                                                      MACRO_SENDER, MACRO_HELO, MACRO_CONNECT};

constexpr bool braced(std::string_view outer, std::string_view inner) {
    return outer.size() == inner.size() + 2 && outer.front() == '{' && outer.back() == '}' &&
           outer.substr(1, inner.size()) == inner;
}

// "x" matches "x", "{x}" matches "x" and "x" matches "{x}".
constexpr bool same_macro(std::string_view stored, std::string_view wanted) {
    return stored == wanted || braced(stored, wanted) || braced(wanted, stored);
}

static_assert(same_macro("{i}", "i") && same_macro("i", "{i}") && same_macro("i", "i"));
static_assert(!same_macro("{i}", "{{i}}x") && !same_macro("{ij}", "i") && !same_macro("{i", "i"));

}  // namespace

char *qlfi_getsymval(filter_ctx *ctx, const char *name) {
    if (ctx == nullptr || !given(name)) return nullptr;
    for (int slot : kSearchOrder) {
        char **list = ctx->macro_lists[slot];
        if (list == nullptr) continue;
        // name, value, name, value ..., NULL; a name whose value is missing
        // (the payload ended on it) ends the walk.
        for (char **p = list; p[0] != nullptr && p[1] != nullptr; p += 2)
            if (same_macro(p[0], name)) return p[1];
    }
    return nullptr;
}

// Symbol lists go out with the negotiation reply, which the engine sends when
// the 'O' handler returns. The handler runs, and calls xxfi_negotiate, in
// STATE_OPTIONS; any later command moves the state on before a callback can
// run, and a second 'O' is never handled. So STATE_OPTIONS in a callback
// means "negotiating, reply not yet sent".
int qlfi_setsymlist(filter_ctx *ctx, int slot, const char *names) {
    if (ctx == nullptr || slot < 0 || slot >= MAX_MACROS || !given(names)) return -1;
    if (ctx->state != STATE_OPTIONS) return -1;
    CBlock copy = c_copy(names);
    if (!copy) return -1;
    c_replace(ctx->symbol_lists[slot], std::move(copy));
    return 0;
}
