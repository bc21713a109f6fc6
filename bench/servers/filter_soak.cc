// The filter of the soak: every callback set, every modification made at end
// of message, symbol lists, reply texts and private data used, so that every
// path of the library that allocates runs once per message. Takes the
// connection specification as its one argument, prints "ready" once its
// socket listens and serves until SIGTERM.
#include <vantle/vantle.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "servers/serve.h"

namespace {

// Exercises the library over a whole connection: symbol lists are set at negotiation, on_connect
// attaches a heap counter as private data, on_body adds to it, on_eom makes the modifications and
// on_close frees the counter. The private pointer is the only state the callbacks pass on. Where a
// callback checks a library call, failure becomes R_TEMPFAIL, which the soak driver notices
// because it expects an exact sequence of replies.
int on_negotiate(filter_ctx *ctx, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long *,
                 unsigned long *, unsigned long *, unsigned long *) {
    if (qlfi_setsymlist(ctx, MACRO_CONNECT, "j {daemon_name}") != 0 ||
        qlfi_setsymlist(ctx, MACRO_EOM, "{msg_id} i") != 0)
        return R_TEMPFAIL;
    return R_ALL_OPTS;
}
int on_connect(filter_ctx *ctx, char *, struct sockaddr *) {
    // Per-connection data, released in on_close.
    return qlfi_setpriv(ctx, new (std::nothrow) int(0)) == 0 ? R_CONTINUE : R_TEMPFAIL;
}
int on_helo(filter_ctx *ctx, char *) {
    // The driver sends j with the connect macros, so this lookup needs a value from an earlier
    // step to be still there.
    return qlfi_getsymval(ctx, "j") != nullptr ? R_CONTINUE : R_TEMPFAIL;
}
int on_sender(filter_ctx *, char **) {
    return R_CONTINUE;
}
// The recipient "<nobody@...>" is refused with a reply text.
int on_rcpt(filter_ctx *ctx, char **argv) {
    // The eight bytes compared end at the @, so the domain does not matter.
    if (std::strncmp(argv[0], "<nobody@", 8) != 0) return R_CONTINUE;
    return qlfi_setreply(ctx, "550", "5.1.1", "no such user") == 0 ? R_REJECT : R_TEMPFAIL;
}
int on_header(filter_ctx *, char *, char *) {
    return R_CONTINUE;
}
int on_eoh(filter_ctx *) {
    return R_CONTINUE;
}
int on_body(filter_ctx *ctx, unsigned char *, size_t len) {
    // The counter is not reset between messages. A connection of 25 messages, two of them aborted,
    // ends at 23 * 2002 = 46046. It is null when the allocation in on_connect failed.
    if (auto *seen = static_cast<int *>(qlfi_getpriv(ctx))) *seen += static_cast<int>(len);
    return R_CONTINUE;
}
int on_eom(filter_ctx *ctx) {
    static const unsigned char body[] = "The body as the filter rewrote it.\r\n";
    // The order of the calls is fixed by the driver, which expects "hmi+2-ebpqc": one letter for
    // each modification and the progress call, then c for R_CONTINUE. The first failure skips the
    // rest.
    const bool sent = qlfi_addheader(ctx, "X-Soak", "checked by the soak filter") == 0 &&
                      qlfi_chgheader(ctx, "Subject", 0, "a subject the filter changed") == 0 &&
                      qlfi_insheader(ctx, 0, "X-Soak-First", "inserted at the top") == 0 &&
                      qlfi_addrcpt(ctx, "<archive@example.org>") == 0 &&
                      qlfi_addrcpt_par(ctx, "<audit@example.org>", "NOTIFY=NEVER") == 0 &&
                      qlfi_delrcpt(ctx, "<bob@example.net>") == 0 &&
                      qlfi_chgfrom(ctx, "<bounces@example.org>", "SIZE=1000") == 0 &&
                      qlfi_replacebody(ctx, body, sizeof body - 1) == 0 && qlfi_progress(ctx) == 0 &&
                      qlfi_quarantine(ctx, "held by the soak filter") == 0 &&
                      qlfi_getsymval(ctx, "msg_id") != nullptr;
    return sent ? R_CONTINUE : R_TEMPFAIL;
}
// The counter stays: it belongs to the connection, which can carry more messages after an aborted
// one.
int on_abort(filter_ctx *) {
    return R_CONTINUE;
}
int on_close(filter_ctx *ctx) {
    // Deleting null does nothing, so a connection without a counter needs no test. The pointer is
    // cleared afterwards so that it does not outlive the memory.
    delete static_cast<int *>(qlfi_getpriv(ctx));
    (void)qlfi_setpriv(ctx, nullptr);
    return R_CONTINUE;
}
int on_unrecognised(filter_ctx *, const char *) {
    return R_CONTINUE;
}
int on_data(filter_ctx *) {
    return R_CONTINUE;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CONNECTION-SPEC\n", argv[0]);
        return 2;
    }
    static char name[] = "soak-filter";
    filter_desc desc{};
    desc.xxfi_name = name;
    desc.xxfi_version = QLFI_VERSION;
    // Covers the modifications in on_eom and the symbol lists in on_negotiate; a new kind of
    // change there needs its flag here.
    desc.xxfi_flags = QLFI_ADDHDRS | QLFI_CHGBODY | QLFI_ADDRCPT | QLFI_DELRCPT | QLFI_CHGHDRS |
                      QLFI_QUARANTINE | QLFI_CHGFROM | QLFI_ADDRCPT_PAR | QLFI_SETSYMLIST;
    desc.xxfi_connect = on_connect;
    desc.xxfi_helo = on_helo;
    desc.xxfi_sender = on_sender;
    desc.xxfi_rcpt = on_rcpt;
    desc.xxfi_header = on_header;
    desc.xxfi_eoh = on_eoh;
    desc.xxfi_body = on_body;
    desc.xxfi_eom = on_eom;
    desc.xxfi_abort = on_abort;
    desc.xxfi_close = on_close;
    desc.xxfi_unrecognised = on_unrecognised;
    desc.xxfi_data = on_data;
    desc.xxfi_negotiate = on_negotiate;
    return bench::serve_filter(desc, argv[1]);
}
