// The library side of the comparison: a filter on libvantle whose callbacks
// are all set and all let everything through. It takes the connection
// specification as its one argument, prints "ready" once its socket
// listens and serves until SIGTERM.
#include <vantle/vantle.h>

#include <cstdio>

#include "servers/serve.h"

namespace {

int on_connect(filter_ctx *, char *, struct sockaddr *) {
    return R_CONTINUE;
}
int on_helo(filter_ctx *, char *) {
    return R_CONTINUE;
}
int on_sender(filter_ctx *, char **) {
    return R_CONTINUE;
}
int on_rcpt(filter_ctx *, char **) {
    return R_CONTINUE;
}
int on_header(filter_ctx *, char *, char *) {
    return R_CONTINUE;
}
int on_eoh(filter_ctx *) {
    return R_CONTINUE;
}
int on_body(filter_ctx *, unsigned char *, size_t) {
    return R_CONTINUE;
}
int on_eom(filter_ctx *) {
    return R_CONTINUE;
}
int on_abort(filter_ctx *) {
    return R_CONTINUE;
}
int on_close(filter_ctx *) {
    return R_CONTINUE;
}
int on_unrecognised(filter_ctx *, const char *) {
    return R_CONTINUE;
}
int on_data(filter_ctx *) {
    return R_CONTINUE;
}

// Needs no actions and asks for every step, answered: the mail server's side
// then sends and waits for every command, as with the raw responder.
int on_negotiate(filter_ctx *, unsigned long, unsigned long, unsigned long, unsigned long,
                 unsigned long *actions, unsigned long *flags, unsigned long *, unsigned long *) {
    *actions = 0;
    *flags = 0;
    return R_CONTINUE;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CONNECTION-SPEC\n", argv[0]);
        return 2;
    }
    static constexpr char name[] = "bench-filter";
    filter_desc desc{};
    desc.xxfi_name = name;
    desc.xxfi_version = QLFI_VERSION;
    desc.xxfi_flags = 0;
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
