// Fuzz target: one whole connection of the protocol engine per input, from
// va_engine to va_clr_ctx, over the in-memory transport of engine_seam.cc.
//
// Input layout (missing bytes read as 0):
//   0       bits 0-1: xxfi_version (2, 3, 4 or QLFI_VERSION); bit 2: debug
//           level 6 (trace lines, sent to /dev/null) instead of 0; bit 3:
//           the negotiate callback asks only for offered actions
//   1-2     which callbacks the filter has (bit i: see make_filter)
//   3-4     xxfi_flags (the actions the filter wants)
//   5-8     protocol flags the negotiate callback asks for
//   9-10    actions the negotiate callback asks for
//   11      va_stop() answers 2 after this many reads (0: never)
//   12      the write with this number fails (0: none)
//   then frames: letter, action byte (engine_filter.cc), 2-byte big-endian
//   payload length, payload (cut short by the end of the input).
//
// Every input runs on a fresh state table (the skip marks of earlier inputs
// are reset), so each one reproduces on its own.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine_filter.h"
#include "engine_seam.h"
#include "internal/context.h"
#include "internal/log.h"
#include "wire/protocol.h"

// The test and fuzz builds' reset of the process-wide skip marks.
void va_test_reset_next_states();

namespace {

constexpr size_t kHeader = 13;
constexpr int kVersions[4] = {2, 3, 4, QLFI_VERSION};

int null_fd = -1;
unsigned long next_conn_id = 1;

// Log lines are checked for their first word and dropped.
void check_log_line(int priority, const char *line) {
    if (priority != LOG_ERR && priority != LOG_WARNING) fuzz::fail("log line of an unexpected priority");
    if (line == nullptr || strncmp(line, "fuzz: ", 6) != 0) fuzz::fail("log line without the filter's name");
    // Whatever the peer sent, one log call writes one line.
    for (const char *p = line; *p != '\0'; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f)
            fuzz::fail("log line holding a control character");
}

uint32_t be(const uint8_t *p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

struct parsed {
    fuzz::filter_config filter;
    fuzz::seam_script script;
    int dbg = 0;
};

parsed parse(const uint8_t *data, size_t size) {
    uint8_t head[kHeader] = {};
    memcpy(head, data, size < kHeader ? size : kHeader);
    parsed p;
    p.filter.version = kVersions[head[0] & 3];
    p.dbg = head[0] & 4 ? 6 : 0;
    p.filter.clip_actions = (head[0] & 8) != 0;
    p.filter.callbacks = be(head + 1, 2);
    p.filter.actions = be(head + 3, 2);
    p.filter.want_flags = be(head + 5, 4);
    p.filter.want_actions = be(head + 9, 2);
    p.script.stop_after = head[11];
    p.script.fail_write_at = head[12];

    size_t at = kHeader;
    while (at + 4 <= size) {
        fuzz::seam_frame f;
        f.letter = static_cast<char>(data[at]);
        f.action = data[at + 1];
        size_t len = be(data + at + 2, 2);
        at += 4;
        if (len > size - at) len = size - at;
        f.payload.assign(reinterpret_cast<const char *>(data + at), len);
        at += len;
        p.script.frames.push_back(std::move(f));
    }
    return p;
}

bool quit_was_read(const fuzz::seam_script &script) {
    for (const auto &f : script.frames)
        if (f.letter == vwire::cmd::quit) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The engine's trace lines go to standard output; the fuzzer reports on
    // standard error.
    if (freopen("/dev/null", "w", stdout) == nullptr) fuzz::fail("cannot silence standard output");
    null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) fuzz::fail("cannot open /dev/null");
    va_log_set_sink(check_log_line);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    parsed in = parse(data, size);
    va_test_reset_next_states();

    filter_desc desc;
    fuzz::make_filter(in.filter, &desc);

    auto *ctx = static_cast<filter_ctx *>(calloc(1, sizeof(filter_ctx)));
    if (ctx == nullptr) fuzz::fail("out of memory");
    ctx->conn_id = next_conn_id++;
    // A real descriptor, so that va_clr_ctx has something to close.
    ctx->sd = dup(null_fd);
    ctx->dbg = in.dbg;
    ctx->timeout = 7210;
    ctx->desc = &desc;
    ctx->flags = 0;
    int sd = ctx->sd;

    fuzz::seam_start(in.script, sd, ctx);
    int r = va_engine(ctx);
    (void)fuzz::seam_finish();

    if (r != 0 && r != -1) fuzz::fail("va_engine returned neither 0 nor -1");
    if (r == 0 && !quit_was_read(in.script)) fuzz::fail("va_engine succeeded without a quit");
    for (int i = 0; i < MAX_MACROS; ++i)
        if (ctx->macro_lists[i] != nullptr) fuzz::fail("macro slot left filled after the loop");
    if (ctx->sd != sd) fuzz::fail("the engine changed the socket");

    va_clr_ctx(ctx);
    // va_clr_ctx closed the descriptor: a second close must fail.
    if (close(sd) == 0) fuzz::fail("va_clr_ctx left the socket open");
    fflush(stdout);
    return 0;
}
