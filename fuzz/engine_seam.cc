// The in-memory transport of the engine fuzz target. Besides serving the
// commands of the input it checks how the engine uses the transport: the
// same socket and wait limit throughout, no read after the loop was told to
// end, at most one verdict per command and none for a step negotiated as not
// answered, well-formed reply payloads, and message modifications only at
// end of message. Payloads are handed over in heap blocks of their length
// and the NUL the transport adds, so that a read past that is caught by the
// address sanitizer.
#include "engine_seam.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include <ql_internal/owners.h>

#include "engine/tables.h"
#include "internal/conn_io.h"
#include "internal/context.h"
#include "internal/transport.h"
#include "wire/codec.h"
#include "wire/protocol.h"

namespace fuzz {
namespace {

struct seam_state {
    const seam_script *script = nullptr;
    filter_ctx *ctx = nullptr;
    int sd = -1;
    size_t next = 0;        // next frame to serve
    unsigned reads = 0;     // va_rd_cmd calls
    unsigned writes = 0;    // va_wr_cmd calls
    unsigned verdicts = 0;  // verdict replies to the command in hand
    uint8_t action = 0;     // action byte of the command in hand
    char letter = 0;        // letter of the command in hand
    bool ended = false;     // a read failed, a verdict could not be sent, or a stop was seen
    std::vector<seam_reply> replies;
    ql::MallocPtr<char> lent;  // payload of the command in hand
};

seam_state seam;

// The transport the engine is handed through the context.
class seam_io final : public conn_io {
  public:
    char *read_cmd(int sd, struct timeval *timeout, char *cmd, size_t *len, const char *name) override;
    int write_cmd(int sd, struct timeval *timeout, int cmd, const char *buf, size_t len) override;
    bool stop_requested() override;
    void release(int sd) override;
};

seam_io the_io;

constexpr std::string_view kVerdicts = vwire::reply::kVerdicts;
constexpr std::string_view kModifications = vwire::reply::kModifications;

void check_wait_limit(const struct timeval *limit) {
    if (limit == nullptr) fail("no wait limit");
    if (limit->tv_sec != static_cast<time_t>(seam.ctx->timeout) || limit->tv_usec != 0)
        fail("wait limit is not the connection's time-out");
}

// 'O': version, actions, flags, then (slot, list NUL) pairs in slot order.
void check_options(std::string_view p) {
    if (p.size() < 12) fail("negotiation reply shorter than 12 bytes");
    // A callback may return the negotiation handler's own result at any
    // step; the engine then sends the options it holds, negotiated or not.
    uint32_t version = vwire::get_be32(p);
    if (seam.letter == 'O' && (version < 2 || version > 6))
        fail("negotiation reply with a version outside 2..6");
    if (vwire::get_be32(p.substr(8)) & INTERNAL_FLAGS) fail("internal flags sent to the mail server");
    size_t at = 12;
    long last = -1;
    while (at < p.size()) {
        if (p.size() - at < 5) fail("symbol list entry cut short");
        uint32_t slot = vwire::get_be32(p.substr(at));
        if (slot >= MAX_MACROS || static_cast<long>(slot) <= last) fail("symbol list slots out of order");
        last = slot;
        at += 4;
        size_t nul = p.find('\0', at);
        if (nul == std::string_view::npos) fail("symbol list without its NUL");
        at = nul + 1;
    }
}

void check_reply(char letter, std::string_view p) {
    bool verdict = kVerdicts.find(letter) != std::string_view::npos;
    bool modification = kModifications.find(letter) != std::string_view::npos;
    if (!verdict && !modification) fail("unknown reply letter");
    if (modification) {
        if (seam.ctx->state != STATE_EOM) fail("message modification outside end of message");
        return;
    }
    if (++seam.verdicts > 1) fail("two verdicts for one command");
    // Where the filter announced no reply and the mail server knows it, the
    // mail server reads nothing: a reply would be taken for the next one.
    unsigned long step = va_step_bit(seam.ctx->state);
    if (step != 0 && (seam.ctx->flags & step) != 0 && (seam.ctx->mta_flags & step) != 0)
        fail("reply to a step that both sides agreed not to answer");
    switch (letter) {
        case 'y':
            if (p.size() < 2 || (p[0] != '4' && p[0] != '5') || p.find('\0') != p.size() - 1)
                fail("malformed reply text");
            break;
        case 'O':
            check_options(p);
            break;
        default:
            if (!p.empty()) fail("payload on a one-letter reply");
            break;
    }
}

}  // namespace

void fail(const char *what) {
    fprintf(stderr, "fuzz check failed: %s\n", what);
    abort();
}

void seam_start(const seam_script &script, int sd, filter_ctx *ctx) {
    seam = seam_state{};
    seam.script = &script;
    seam.sd = sd;
    seam.ctx = ctx;
    ctx->io = &the_io;
}

std::vector<seam_reply> seam_finish() {
    std::vector<seam_reply> out = std::move(seam.replies);
    seam = seam_state{};
    return out;
}

uint8_t seam_action() {
    return seam.action;
}

}  // namespace fuzz

namespace fuzz {

char *seam_io::read_cmd(int sd, struct timeval *timeout, char *cmd, size_t *len, const char *name) {
    if (seam.script == nullptr) fail("read outside a connection");
    if (sd != seam.sd) fail("read from another socket");
    if (name == nullptr) fail("read without a filter name");
    if (seam.ended) fail("read after the connection should have ended");
    check_wait_limit(timeout);
    ++seam.reads;
    seam.verdicts = 0;
    if (seam.next >= seam.script->frames.size()) {
        seam.ended = true;
        *cmd = VA_RD_EOF;
        *len = 0;
        return nullptr;
    }
    const fuzz::seam_frame &f = seam.script->frames[seam.next++];
    seam.action = f.action;
    seam.letter = f.letter;
    *cmd = f.letter;
    *len = f.payload.size();
    // A letter below 32 with no payload reads as a failure code, as it does
    // from the socket transport.
    if (f.payload.empty()) {
        if (static_cast<unsigned char>(f.letter) < 32) seam.ended = true;
        return nullptr;
    }
    // As the socket transport does: one byte more than the payload, a NUL.
    // Reads beyond that byte are caught by the address sanitizer. The block
    // is lent until the next read, as the socket transport lends its buffer.
    seam.lent.reset(static_cast<char *>(malloc(f.payload.size() + 1)));
    if (!seam.lent) fail("out of memory");
    memcpy(seam.lent.get(), f.payload.data(), f.payload.size());
    seam.lent.get()[f.payload.size()] = '\0';
    return seam.lent.get();
}

int seam_io::write_cmd(int sd, struct timeval *timeout, int cmd, const char *buf, size_t len) {
    if (seam.script == nullptr) fail("write outside a connection");
    if (sd != seam.sd) fail("write to another socket");
    check_wait_limit(timeout);
    if (len > 0 && buf == nullptr) fail("payload length without payload");
    if (cmd < -128 || cmd > 255) fail("reply letter out of range");
    char letter = static_cast<char>(cmd);
    std::string_view payload(buf == nullptr ? "" : buf, buf == nullptr ? 0 : len);
    check_reply(letter, payload);
    if (++seam.writes == seam.script->fail_write_at) {
        if (kVerdicts.find(letter) != std::string_view::npos) seam.ended = true;
        return -1;
    }
    seam.replies.push_back({letter, std::string(payload)});
    return 0;
}

bool seam_io::stop_requested() {
    unsigned at = seam.script != nullptr ? seam.script->stop_after : 0;
    if (at != 0 && seam.reads + 1 >= at) {
        seam.ended = true;
        return true;
    }
    return false;
}

// The engine is done with the connection: the descriptor is closed and the
// payload in hand dropped, as the socket transport does.
void seam_io::release(int sd) {
    if (sd >= 0) close(sd);
    seam.lent.reset();
}

}  // namespace fuzz
