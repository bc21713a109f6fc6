/*
 * Runs a filter whose only callback lets the session continue, on the connection in argv[1];
 * status 2 marks failed set-up, 1 a failed run.
 */
#include <stdio.h>
#include <stdlib.h>

#include <vantle/vantle.h>

static int on_helo(filter_ctx *ctx, char *helo) {
    (void)ctx;
    (void)helo;
    return R_CONTINUE;
}

int main(int argc, char *argv[]) {
    filter_desc desc = {0};
    desc.xxfi_name = "cfilter";
    desc.xxfi_version = QLFI_VERSION;
    desc.xxfi_helo = on_helo;
    if (argc < 2 || qlfi_register(&desc) != 0 || qlfi_setconn(argv[1]) != 0) return 2;
    return qlfi_main() == 0 ? 0 : 1;
}
