// The fuzz filter's callbacks. Each one reads every byte the engine hands it
// (so the address sanitizer sees any string that runs past its payload),
// checks that it runs in the state its command leads to and only for the
// descriptor versions that have it, makes the filter-side calls that the
// action byte asks for, and returns the result the action byte names:
// documented results, but also values a careless filter might return.
#include "engine_filter.h"

#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>
#include <string>

#include "engine_seam.h"
#include "internal/context.h"

namespace fuzz {
namespace {

// Low nibble of the action byte: the callback's result.
constexpr int kResults[16] = {
    R_CONTINUE, R_REJECT,   R_DISCARD, R_ACCEPT, R_TEMPFAIL, R_NOREPLY, R_SKIP, R_CONTINUE,
    R_ALL_OPTS, R_CONTINUE, 5,         9,        -1,         20,        21,     22,
};
// High bits of the action byte.
constexpr uint8_t SET_REPLY = 0x10;     // set a reply text (multi-line with EXTRA_CALLS)
constexpr uint8_t TEMP_CLASS = 0x20;    // ... of class 4 rather than 5
constexpr uint8_t EXTRA_CALLS = 0x40;   // macro look-ups, symbol lists, modifications
constexpr uint8_t KEEP_PRIVATE = 0x80;  // private data left set at close

filter_config config;
volatile size_t sink;  // keeps the reads of the checks below from being optimised away
int private_marker;
std::string last_header_name;
std::string last_header_value;

int state_of(filter_ctx *ctx) {
    return ctx->state;
}

void expect_state(filter_ctx *ctx, int state) {
    if (state_of(ctx) != state) fail("callback runs in the wrong state");
}

void touch(const char *s) {
    if (s == nullptr) fail("NULL string handed to a callback");
    sink = sink + strlen(s);
}

int result(filter_ctx *ctx) {
    uint8_t a = seam_action();
    if (a & SET_REPLY) {
        const char *rcode = a & TEMP_CLASS ? "451" : "554";
        const char *xcode = a & TEMP_CLASS ? "4.3.0" : "5.7.1";
        int r = a & EXTRA_CALLS ? qlfi_setmlreply(ctx, rcode, xcode, "first line", "second line", nullptr)
                                : qlfi_setreply(ctx, rcode, xcode, "fuzz says no");
        if (r != 0) fail("a valid reply text was refused");
        if (qlfi_setreply(ctx, rcode, xcode, "forged\r\n250 ok") != -1)
            fail("a reply text with CR LF was taken");
    }
    if (a & EXTRA_CALLS) {
        // Every name the mail server sent must be found again, and its value
        // must be a string inside the slot's buffer.
        for (char **list : ctx->macro_lists) {
            for (char **p = list; p != nullptr && p[0] != nullptr; p += 2) {
                touch(p[0]);
                if (char *v = qlfi_getsymval(ctx, p[0])) touch(v);
                if (p[1] == nullptr) break;
            }
        }
        for (const char *name : {"i", "{i}", "j", "_", "{daemon_name}"})
            if (char *v = qlfi_getsymval(ctx, name)) touch(v);
        if (qlfi_setsymlist(ctx, MACRO_HELO, "{i}") != -1 && state_of(ctx) != STATE_OPTIONS)
            fail("symbol list accepted outside negotiation");
    }
    if (state_of(ctx) != STATE_EOM && qlfi_addheader(ctx, "X-Fuzz", "early") != -1)
        fail("modification accepted before end of message");
    return kResults[a & 0x0f];
}

bool has(int version) {
    return config.version >= version;
}

int on_connect(filter_ctx *ctx, char *host, struct sockaddr *addr) {
    expect_state(ctx, STATE_CONNECT);
    touch(host);
    if (addr != nullptr) {
        if (addr->sa_family == AF_UNIX) {
            auto *sun = reinterpret_cast<struct sockaddr_un *>(addr);
            if (strnlen(sun->sun_path, sizeof sun->sun_path) >= sizeof sun->sun_path)
                fail("local address path without its NUL");
        } else if (addr->sa_family != AF_INET && addr->sa_family != AF_INET6) {
            fail("socket address of an unknown family");
        }
    }
    return result(ctx);
}

int on_helo(filter_ctx *ctx, char *helo) {
    expect_state(ctx, STATE_HELO);
    touch(helo);
    return result(ctx);
}

int on_envelope(filter_ctx *ctx, char **argv, int state) {
    expect_state(ctx, state);
    if (argv == nullptr || argv[0] == nullptr) fail("empty argument vector");
    for (char **p = argv; *p != nullptr; ++p) touch(*p);
    return result(ctx);
}

int on_sender(filter_ctx *ctx, char **argv) {
    return on_envelope(ctx, argv, STATE_SENDER);
}

int on_rcpt(filter_ctx *ctx, char **argv) {
    return on_envelope(ctx, argv, STATE_RCPT);
}

int on_header(filter_ctx *ctx, char *name, char *value) {
    expect_state(ctx, STATE_HEADER);
    touch(name);
    touch(value);
    last_header_name = name;
    last_header_value = value;
    return result(ctx);
}

int on_eoh(filter_ctx *ctx) {
    expect_state(ctx, STATE_EOH);
    return result(ctx);
}

int on_body(filter_ctx *ctx, unsigned char *chunk, size_t len) {
    if (state_of(ctx) != STATE_BODY && state_of(ctx) != STATE_EOM) fail("body chunk outside the body");
    if (len == 0 || chunk == nullptr) fail("empty body chunk");
    size_t sum = 0;
    for (size_t i = 0; i < len; ++i) sum += chunk[i];
    sink = sink + sum;
    return result(ctx);
}

// Every modification once, with texts that are valid and with some that are
// not: a refused call must send nothing (the seam would see a stray frame
// at the next verdict count) and an accepted one exactly one frame.
void modify(filter_ctx *ctx) {
    (void)qlfi_addheader(ctx, last_header_name.c_str(), last_header_value.c_str());
    (void)qlfi_addheader(ctx, "X-Fuzz", "folded\n\tvalue");
    if (qlfi_addheader(ctx, "X-Fuzz", "bad\r\nInjected: yes") != -1) fail("header value with CR LF sent");
    (void)qlfi_chgheader(ctx, "Subject", 0, nullptr);
    (void)qlfi_insheader(ctx, 1, "X-First", "");
    (void)qlfi_addrcpt(ctx, "<added@example.com>");
    (void)qlfi_addrcpt_par(ctx, "<added@example.com>", "NOTIFY=NEVER");
    (void)qlfi_delrcpt(ctx, "<gone@example.com>");
    (void)qlfi_chgfrom(ctx, "<new@example.com>", nullptr);
    if (qlfi_chgfrom(ctx, "<a@b>\r\nRCPT TO:<x>", nullptr) != -1) fail("sender with CR LF sent");
    static const unsigned char body[] = "replaced body\r\n";
    (void)qlfi_replacebody(ctx, body, sizeof body - 1);
    (void)qlfi_progress(ctx);
    (void)qlfi_quarantine(ctx, "fuzz");
}

int on_eom(filter_ctx *ctx) {
    expect_state(ctx, STATE_EOM);
    if (va_sendok(ctx, 0) != 1) fail("no modification allowed at end of message");
    if (seam_action() & EXTRA_CALLS) modify(ctx);
    return result(ctx);
}

int on_abort(filter_ctx *ctx) {
    return result(ctx);
}

int on_close(filter_ctx *ctx) {
    if (qlfi_setpriv(ctx, (seam_action() & KEEP_PRIVATE) ? &private_marker : nullptr) != 0)
        fail("setpriv refused");
    return result(ctx);
}

int on_unrecognised(filter_ctx *ctx, const char *cmd) {
    if (!has(3)) fail("unrecognised-command callback of an old filter called");
    expect_state(ctx, STATE_UNRECOGNISED);
    touch(cmd);
    return result(ctx);
}

int on_data(filter_ctx *ctx) {
    if (!has(4)) fail("DATA callback of an old filter called");
    expect_state(ctx, STATE_DATA);
    return result(ctx);
}

int on_negotiate(filter_ctx *ctx, unsigned long f0, unsigned long f1, unsigned long f2, unsigned long f3,
                 unsigned long *pf0, unsigned long *pf1, unsigned long *pf2, unsigned long *pf3) {
    if (!has(5)) fail("negotiate callback of an old filter called");
    expect_state(ctx, STATE_OPTIONS);
    if ((f1 & NR_ALL) != NR_ALL || f2 != 0 || f3 != 0 || *pf2 != 0 || *pf3 != 0)
        fail("negotiate called with wrong offers");
    if (seam_action() & EXTRA_CALLS) {
        for (int slot = 0; slot < MAX_MACROS; ++slot)
            if ((seam_action() >> (slot % 4)) & 1)
                if (qlfi_setsymlist(ctx, slot, slot % 2 ? "{i} {auth_type}" : "j") != 0)
                    fail("symbol list refused during negotiation");
        if (qlfi_setsymlist(ctx, MAX_MACROS, "j") != -1) fail("symbol list for a slot out of range");
    }
    *pf0 = config.clip_actions ? (config.want_actions & f0) : config.want_actions;
    *pf1 = config.want_flags;
    return result(ctx);
}

}  // namespace

void make_filter(const filter_config &c, filter_desc *desc) {
    config = c;
    last_header_name = "X-Header";
    last_header_value = "value";
    *desc = filter_desc{};
    desc->xxfi_name = "fuzz";
    desc->xxfi_version = c.version;
    desc->xxfi_flags = c.actions;
    unsigned m = c.callbacks;
    auto pick = [&m](int bit, auto fn) { return (m >> bit) & 1 ? fn : nullptr; };
    desc->xxfi_connect = pick(0, on_connect);
    desc->xxfi_helo = pick(1, on_helo);
    desc->xxfi_sender = pick(2, on_sender);
    desc->xxfi_rcpt = pick(3, on_rcpt);
    desc->xxfi_header = pick(4, on_header);
    desc->xxfi_eoh = pick(5, on_eoh);
    desc->xxfi_body = pick(6, on_body);
    desc->xxfi_eom = pick(7, on_eom);
    desc->xxfi_abort = pick(8, on_abort);
    desc->xxfi_close = pick(9, on_close);
    desc->xxfi_unrecognised = pick(10, on_unrecognised);
    desc->xxfi_data = pick(11, on_data);
    desc->xxfi_negotiate = pick(12, on_negotiate);
}

}  // namespace fuzz
