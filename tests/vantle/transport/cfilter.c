/* The smallest useful filter, in plain C: rejects one sender. */
#include <string.h>

#include <vantle/vantle.h>

static int on_sender(filter_ctx *ctx, char **argv) {
    (void)ctx;
    return strcmp(argv[0], "<spam@example.com>") == 0 ? R_REJECT : R_CONTINUE;
}

int main(int argc, char **argv) {
    filter_desc desc;
    memset(&desc, 0, sizeof desc);
    desc.xxfi_name = "cfilter";
    desc.xxfi_version = QLFI_VERSION;
    desc.xxfi_sender = on_sender;
    /* The || chain stops at the first failure, so qlfi_setconn runs only after a successful
       registration. Exit status 2 means set-up failed, 1 that qlfi_main did. */
    if (argc != 2 || qlfi_register(&desc) != 0 || qlfi_setconn(argv[1]) != 0) return 2;
    return qlfi_main() == 0 ? 0 : 1;
}
