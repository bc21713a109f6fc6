// The per-connection command loop.
//
// va_engine runs one connection from the mail server, on the connection's own
// thread, from the first command to the last. Each pass reads one frame
// (through the transport, internal/conn_io.h), finds the command's row in `cmds` and, unless the row says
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
// end unless a handled 'Q' already called it. The payload in hand stays the
// transport's, valid until the next read; the macro handler keeps a copy
// (R_KEEP). The macro slots are emptied at the start and at the end. The
// transport frees the context afterwards.
//
// The loop reaches the connection only through its transport (conn_io):
// reads, writes and the stop request; no descriptor, clock or poll here.
#include <cstdio>

#include "engine/common.h"
#include "engine/reply.h"
#include "engine/tables.h"
#include "internal/conn_io.h"

namespace {

// What one pass of the loop decided.
enum class pass { go_on, end_ok, end_fail };

class command_loop {
  public:
    explicit command_loop(filter_ctx *ctx)
        : ctx_(ctx),
          abort_cb_(ctx->desc != nullptr ? ctx->desc->xxfi_abort : nullptr),
          io_(va_io_of(ctx)),
          name_(va_filter_name(ctx)),
          limit_(va_wait_limit(ctx, &limit_buf_)) {}

    int run() {
        va_clr_macros(ctx_, 0);
        fix_stm(ctx_);
        pass p = pass::end_fail;
        if (io_.stop_requested()) {
            print_abort();
        } else {
            while ((p = one_command()) == pass::go_on) {
            }
        }
        return finish(p == pass::end_ok);
    }

  private:
    pass one_command() {
        char letter = 0;
        size_t len = 0;
        payload_ = io_.read_cmd(ctx_->sd, limit_, &letter, &len, name_);
        if (payload_ == nullptr && static_cast<unsigned char>(letter) < 32) {
            if (ctx_->dbg >= 6)
                printf("[%lu] va_engine: va_rd_cmd error (%x)\n", ctx_->conn_id,
                       static_cast<unsigned>(static_cast<unsigned char>(letter)));
            return pass::end_fail;
        }
        if (ctx_->dbg >= 5)
            printf("[%lu] got cmd '%c' len %d\n", ctx_->conn_id, letter, static_cast<int>(len));

        int row_index = cmd_row_of[static_cast<unsigned char>(letter)];
        if (row_index < 0) {
            if (ctx_->dbg >= 2) printf("[%lu] cmd '%c' unknown\n", ctx_->conn_id, letter);
            return pass::end_fail;
        }
        const cmd_row &row = cmds[row_index];
        if (ctx_->dbg >= 6)
            printf("[%lu] cur %x new %x nextmask %x\n", ctx_->conn_id, static_cast<unsigned>(cur_),
                   static_cast<unsigned>(row.new_state), static_cast<unsigned>(mask_of(cur_)));

        if (admitted(row)) {
            if (payload_ == nullptr && row.payload_optional == 0) {
                if (ctx_->dbg >= 2) printf("[%lu] cmd='%c', buf=NULL\n", ctx_->conn_id, letter);
                return pass::end_fail;
            }
            if (dispatch(row, len) == pass::end_fail) return pass::end_fail;
        }

        if (row.loop_flags & END_LOOP) return pass::end_ok;
        in_msg_ = va_in_message(cur_);
        limit_ = va_wait_limit(ctx_, &limit_buf_);
        if (io_.stop_requested()) {
            print_abort();
            return pass::end_fail;
        }
        return pass::go_on;
    }

    // The transition test, with recovery through HELO for a command out of
    // order. False when the command is dropped (no handler, no reply).
    bool admitted(const cmd_row &row) {
        if ((row.loop_flags & NO_TRANSITION) != 0 || va_trans_ok(cur_, row.new_state)) return true;
        if (ctx_->dbg >= 2)
            printf("[%lu] abort: cur %d (%x) new %d (%x) next %x\n", ctx_->conn_id, cur_, 1u << cur_,
                   row.new_state, 1u << row.new_state, static_cast<unsigned>(mask_of(cur_)));
        if (in_msg_ && abort_cb_ != nullptr) (void)abort_cb_(ctx_);
        if (va_trans_ok(STATE_HELO, row.new_state)) return true;
        payload_ = nullptr;
        cur_ = STATE_HELO;
        return false;
    }

    // Runs the handler, answers the mail server and moves the state on.
    pass dispatch(const cmd_row &row, size_t len) {
        cmd_args args{len, payload_, row.macro_slot, ctx_};
        // Before the handler: callbacks see the state of their command.
        if ((row.loop_flags & NO_TRANSITION) == 0) ctx_->state = cur_ = row.new_state;

        int r = row.handler(&args);
        payload_ = nullptr;

        if (sendreply(r, ctx_->sd, limit_, ctx_) != 0) {
            in_msg_ = va_in_message(cur_);
            return pass::end_fail;
        }
        switch (r) {
            case R_REJECT:
            case R_DISCARD:
            case R_TEMPFAIL:
                if ((row.loop_flags & STAY_ON_REJECT) == 0) cur_ = STATE_HELO;
                break;
            case R_ACCEPT:
                cur_ = STATE_HELO;
                break;
            case R_ABORT:
                in_msg_ = va_in_message(cur_);
                if (ctx_->dbg >= 6) printf("[%lu] function returned abort\n", ctx_->conn_id);
                return pass::end_fail;
            default:
                break;
        }
        return pass::go_on;
    }

    int finish(bool ok) {
        ctx_->state = cur_;
        if (!ok && in_msg_ && abort_cb_ != nullptr) (void)abort_cb_(ctx_);
        // Read afresh: only the abort callback is pinned for the run.
        if (ctx_->desc != nullptr && ctx_->desc->xxfi_close != nullptr && ctx_->state != STATE_QUIT)
            (void)ctx_->desc->xxfi_close(ctx_);
        payload_ = nullptr;
        va_clr_macros(ctx_, 0);
        return ok ? 0 : -1;
    }

    void print_abort() const {
        if (ctx_->dbg >= 4) printf("[%lu] vantle_abort\n", ctx_->conn_id);
    }

    static uint32_t mask_of(int state) { return next_states[state].load(std::memory_order_relaxed); }

    filter_ctx *ctx_;
    int (*const abort_cb_)(filter_ctx *);  // read once for the whole run
    conn_io &io_;
    const char *name_;
    struct timeval limit_buf_ {};
    struct timeval *limit_;  // &limit_buf_, or NULL: no limit
    int cur_ = STATE_INIT;
    bool in_msg_ = false;      // a message is under way: leaving owes an abort
    char *payload_ = nullptr;  // the command in hand's, lent by the transport
};

}  // namespace

int va_engine(filter_ctx *ctx) {
    if (ctx == nullptr) return -1;
    return command_loop(ctx).run();
}
