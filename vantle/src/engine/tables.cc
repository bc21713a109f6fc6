// The state table and the routines that read and mark it.
#include "engine/tables.h"

std::atomic<uint32_t> next_states[STATE_COUNT] = {
    next_states_init[0],  next_states_init[1],  next_states_init[2],  next_states_init[3],
    next_states_init[4],  next_states_init[5],  next_states_init[6],  next_states_init[7],
    next_states_init[8],  next_states_init[9],  next_states_init[10], next_states_init[11],
    next_states_init[12], next_states_init[13], next_states_init[14],
};

namespace {

struct flag_state {
    unsigned long flag;
    int state;
};

// Which state each NO_ bit lets the mail server leave out.
constexpr flag_state skip_marks[] = {
    {NO_CONNECT, STATE_CONNECT}, {NO_HELO, STATE_HELO},      {NO_SENDER, STATE_SENDER},
    {NO_RCPT, STATE_RCPT},       {NO_HEADERS, STATE_HEADER}, {NO_EOH, STATE_EOH},
    {NO_BODY, STATE_BODY},       {NO_DATA, STATE_DATA},      {NO_UNRECOGNISED, STATE_UNRECOGNISED},
};

// The step bit that says "the filter does not answer this state's commands".
constexpr unsigned long step_bits[STATE_COUNT] = {
    0,  // INIT
    0,  // OPTIONS
    NR_CONNECT,
    NR_HELO,
    NR_SENDER,
    NR_RCPT,
    NR_DATA,
    NR_HEADER,
    NR_EOH,
    NR_BODY,
    0,                // EOM
    0,                // QUIT
    0,                // ABORT
    NR_UNRECOGNISED,  // UNRECOGNISED
    0,                // QUIT_NEWCONN
};

}  // namespace

void fix_stm(filter_ctx *ctx) {
    if (ctx == nullptr || ctx->desc == nullptr) return;
    for (const auto &mark : skip_marks) {
        if ((ctx->flags & mark.flag) == 0) continue;
        auto &entry = next_states[mark.state];
        // Skip the write when the mark is there already: every connection
        // sets the same marks, and a read keeps the cache line shared.
        if ((entry.load(std::memory_order_relaxed) & STATE_SKIPPABLE) == 0)
            entry.fetch_or(STATE_SKIPPABLE, std::memory_order_relaxed);
    }
}

bool va_trans_ok(int from, int to) {
    if (from < 0 || from >= STATE_COUNT || to < 0 || to >= STATE_COUNT) return false;
    for (int s = from;;) {
        if (next_states[s].load(std::memory_order_relaxed) & (1u << to)) return true;
        // Jump over the next state when it may be left out, and inherit
        // what that state allows.
        if (s + 1 >= STATE_COUNT) return false;
        if ((next_states[s + 1].load(std::memory_order_relaxed) & STATE_SKIPPABLE) == 0) return false;
        ++s;
    }
}

unsigned long va_step_bit(int state) {
    return state >= 0 && state < STATE_COUNT ? step_bits[state] : 0;
}
