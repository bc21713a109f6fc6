// The per-connection command loop.
//
// va_engine runs one connection from the mail server, on the connection's own
// thread, from the first command to the last. Each pass reads one frame
// (va_rd_cmd), finds the command's row in `cmds` and, unless the row says
// NO_TRANSITION (macros), asks `next_states` whether the row's state may
// follow the current one; states marked skippable by negotiation may be
// jumped over. A command that may not follow is out of order: the filter's
// abort callback runs if a message was under way, and the command is tried
// once more as if the connection were back after HELO; if it still does not
// fit it is dropped without a reply. Otherwise the state moves on before the
// handler runs (callbacks see the new state), the handler turns the payload
// into the callback's arguments, and sendreply answers the mail server for
// the result. Reject, discard, tempfail and accept end the message and take
// the loop back to the HELO state, except for recipients and unrecognised
// commands, which keep theirs. The loop ends with 0 only through 'Q'; every
// other end (read failure, unknown letter, missing payload, failed reply,
// R_ABORT, a stop request of the transport) returns -1 after the abort
// callback (when a message was under way). The close callback runs at every
// end unless a handled 'Q' already called it. The payload in hand belongs to
// the loop unless the handler kept it (R_KEEP); the macro slots are emptied
// at the start and at the end. The transport frees the context afterwards.
#include <cstdio>
#include <memory>

#include "engine/handlers.h"
#include "engine/tables.h"
#include "internal/transport.h"

namespace {

using payload_ptr = std::unique_ptr<char, va_free_deleter>;

void print_abort(const filter_ctx *ctx) {
    if (ctx->dbg >= 4) printf("[%lu] vantle_abort\n", ctx->conn_id);
}

}  // namespace

int va_engine(filter_ctx *ctx) {
    if (ctx == nullptr) return -1;
    const filter_desc *desc = ctx->desc;
    // Read once: the abort callback of this run does not change under it.
    int (*abort_cb)(filter_ctx *) = desc != nullptr ? desc->xxfi_abort : nullptr;
    const char *name = va_filter_name(ctx);

    va_clr_macros(ctx, 0);
    fix_stm(ctx);

    int cur = STATE_INIT;
    bool in_msg = false;
    bool ok = false;
    payload_ptr buf;
    struct timeval limit = va_wait_limit(ctx);

    if (va_stop() == 2) {
        print_abort(ctx);
    } else {
        for (;;) {
            char letter = 0;
            size_t len = 0;
            buf.reset(va_rd_cmd(ctx->sd, &limit, &letter, &len, name));
            if (!buf && static_cast<unsigned char>(letter) < 32) {
                if (ctx->dbg >= 6)
                    printf("[%lu] va_engine: va_rd_cmd error (%x)\n", ctx->conn_id,
                           static_cast<unsigned>(static_cast<unsigned char>(letter)));
                break;
            }
            if (ctx->dbg >= 5)
                printf("[%lu] got cmd '%c' len %d\n", ctx->conn_id, letter, static_cast<int>(len));

            int row_index = cmd_row_of[static_cast<unsigned char>(letter)];
            if (row_index < 0) {
                if (ctx->dbg >= 2) printf("[%lu] cmd '%c' unknown\n", ctx->conn_id, letter);
                break;
            }
            const cmd_row &row = cmds[row_index];
            if (ctx->dbg >= 6)
                printf("[%lu] cur %x new %x nextmask %x\n", ctx->conn_id, static_cast<unsigned>(cur),
                       static_cast<unsigned>(row.new_state),
                       static_cast<unsigned>(next_states[cur].load(std::memory_order_relaxed)));

            bool transition = (row.loop_flags & NO_TRANSITION) == 0;
            bool dropped = false;
            if (transition && !va_trans_ok(cur, row.new_state)) {
                if (ctx->dbg >= 2)
                    printf("[%lu] abort: cur %d (%x) new %d (%x) next %x\n", ctx->conn_id, cur, 1u << cur,
                           row.new_state, 1u << row.new_state,
                           static_cast<unsigned>(next_states[cur].load(std::memory_order_relaxed)));
                if (in_msg && abort_cb != nullptr) (void)abort_cb(ctx);
                // Recovery: the command may still make sense right after HELO.
                if (!va_trans_ok(STATE_HELO, row.new_state)) {
                    buf.reset();
                    cur = STATE_HELO;
                    dropped = true;
                }
            }

            if (!dropped) {
                if (!buf && row.payload_optional == 0) {
                    if (ctx->dbg >= 2) printf("[%lu] cmd='%c', buf=NULL\n", ctx->conn_id, letter);
                    break;
                }
                cmd_args args{len, buf.get(), row.macro_slot, ctx};
                if (transition) ctx->state = cur = row.new_state;

                int r = row.handler(&args);
                // Only the macro handler takes the payload. Other handlers
                // pass on what a filter callback returned, and a filter that
                // happens to return the same number must not make the loop
                // let go of a block that nobody owns.
                if (r == R_KEEP && row.handler == st_macros)
                    (void)buf.release();  // the context owns it now
                else
                    buf.reset();

                if (sendreply(r, ctx->sd, &limit, ctx) != 0) {
                    in_msg = va_in_message(cur);
                    break;
                }
                if (r == R_REJECT || r == R_DISCARD || r == R_TEMPFAIL) {
                    if ((row.loop_flags & STAY_ON_REJECT) == 0) cur = STATE_HELO;
                } else if (r == R_ACCEPT) {
                    cur = STATE_HELO;
                } else if (r == R_ABORT) {
                    in_msg = va_in_message(cur);
                    if (ctx->dbg >= 6) printf("[%lu] function returned abort\n", ctx->conn_id);
                    break;
                }
            }

            if (row.loop_flags & END_LOOP) {
                ok = true;
                break;
            }
            in_msg = va_in_message(cur);
            limit = va_wait_limit(ctx);
            if (va_stop() == 2) {
                print_abort(ctx);
                break;
            }
        }
    }

    ctx->state = cur;
    if (!ok && in_msg && abort_cb != nullptr) (void)abort_cb(ctx);
    // Read afresh: only the abort callback is pinned for the run.
    if (ctx->desc != nullptr && ctx->desc->xxfi_close != nullptr && ctx->state != STATE_QUIT)
        (void)ctx->desc->xxfi_close(ctx);
    buf.reset();
    va_clr_macros(ctx, 0);
    return ok ? 0 : -1;
}
