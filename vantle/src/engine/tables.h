// The two tables that drive the command loop: cmds (letter -> handler, new
// state, loop flags, macro slot) and next_states (which state may follow
// which, plus the skip marks that negotiation adds).
#ifndef VANTLE_ENGINE_TABLES_H
#define VANTLE_ENGINE_TABLES_H

#include <array>
#include <atomic>
#include <cstdint>

#include "engine/handlers.h"
#include "internal/context.h"
#include "wire/protocol.h"

// Loop flags of a command row.
inline constexpr int STAY_ON_REJECT = 1;  // a reject/discard/tempfail keeps the state
inline constexpr int NO_TRANSITION = 4;   // not tested against the state machine
inline constexpr int END_LOOP = 8;        // the connection ends after the command

struct cmd_row {
    char letter;
    int payload_optional;
    int new_state;
    int loop_flags;
    int macro_slot;
    cmd_handler handler;
};

inline constexpr int CMD_COUNT = 15;

inline constexpr cmd_row cmds[CMD_COUNT] = {
    {vwire::cmd::abort, 1, STATE_ABORT, 0, -1, st_abortfct},
    {vwire::cmd::macro, 0, STATE_NONE, NO_TRANSITION, -1, st_macros},
    {vwire::cmd::body, 0, STATE_BODY, 0, -1, st_bodychunk},
    {vwire::cmd::connect, 0, STATE_CONNECT, 0, 0, st_connectinfo},
    {vwire::cmd::eom, 1, STATE_EOM, 0, 5, st_bodyend},
    {vwire::cmd::helo, 0, STATE_HELO, 0, 1, st_helo},
    {vwire::cmd::header, 0, STATE_HEADER, 0, -1, st_header},
    {vwire::cmd::sender, 0, STATE_SENDER, 0, 2, st_sender},
    {vwire::cmd::optneg, 0, STATE_OPTIONS, 0, -1, st_optionneg},
    {vwire::cmd::eoh, 1, STATE_EOH, 0, 6, st_eoh},
    {vwire::cmd::quit, 1, STATE_QUIT, END_LOOP, -1, st_quit},
    {vwire::cmd::data, 1, STATE_DATA, 0, 4, st_data},
    {vwire::cmd::rcpt, 0, STATE_RCPT, STAY_ON_REJECT, 3, st_rcpt},
    {vwire::cmd::unknown, 0, STATE_UNRECOGNISED, STAY_ON_REJECT, -1, st_unknown},
    {vwire::cmd::quit_newconn, 1, STATE_QUIT_NEWCONN, 0, -1, st_quit},
};

// Row index by command byte, -1 for a letter in no row.
inline constexpr std::array<int8_t, 256> cmd_row_of = [] {
    std::array<int8_t, 256> map{};
    map.fill(-1);
    for (int i = 0; i < CMD_COUNT; ++i)
        map[static_cast<unsigned char>(cmds[i].letter)] = static_cast<int8_t>(i);
    return map;
}();

inline constexpr uint32_t required_payload_mask = [] {
    uint32_t mask = 0;
    for (int i = 0; i < CMD_COUNT; ++i)
        if (cmds[i].payload_optional == 0) mask |= 1u << i;
    return mask;
}();
static_assert(required_payload_mask == 0x31ee, "commands that must carry a payload");

// The masks next_states starts from: bit n of entry s is set when state n may
// follow state s.
inline constexpr uint32_t next_states_init[STATE_COUNT] = {
    0x2,     // INIT
    0x2004,  // OPTIONS
    0x2018,  // CONNECT
    0x2018,  // HELO
    0x3020,  // SENDER
    0x37e0,  // RCPT
    0x1180,  // DATA
    0x1180,  // HEADER
    0x1600,  // EOH
    0x1600,  // BODY
    0x6810,  // EOM
    0,       // QUIT
    0,       // ABORT
    0x7a78,  // UNRECOGNISED
    0x2004,  // QUIT_NEWCONN
};

// Process-wide and shared by every connection thread. Skip marks are only
// ever ORed in (every writer writes the same bit), so relaxed atomics are
// enough and no lock is needed.
extern std::atomic<uint32_t> next_states[STATE_COUNT];

// Marks the states of the NO_ bits in ctx->flags as skippable.
void fix_stm(filter_ctx *ctx);

// May state `to` follow state `from`, possibly jumping over a run of
// skippable states right after `from`?
[[nodiscard]] bool va_trans_ok(int from, int to);

// The no-reply step bit of a state (0 for states without one).
[[nodiscard]] unsigned long va_step_bit(int state);

#endif
