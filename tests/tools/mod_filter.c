/*
 * A filter that makes every kind of message modification at the end of
 * each message, leaves HELO unanswered and asks for a symbol list, so that
 * vantle-drive's reading of each frame can be checked against a real filter.
 */
#include <stdlib.h>
#include <string.h>

#include <vantle/vantle.h>

enum { kBodySize = 150000 };

static int on_negotiate(filter_ctx *ctx, unsigned long f0, unsigned long f1, unsigned long f2,
                        unsigned long f3, unsigned long *pf0, unsigned long *pf1, unsigned long *pf2,
                        unsigned long *pf3) {
    (void)f1, (void)f2, (void)f3, (void)pf2, (void)pf3;
    if (qlfi_setsymlist(ctx, MACRO_HELO, "{client_name} j") != 0) return R_TEMPFAIL;
    *pf0 = f0;
    *pf1 = QLFI_NR_HELO;
    return R_CONTINUE;
}

static int on_helo(filter_ctx *ctx, char *helo) {
    (void)ctx, (void)helo;
    return R_NOREPLY;
}

static int on_rcpt(filter_ctx *ctx, char **argv) {
    /* Reply texts whose brackets a shell pattern would take for a set. */
    if (strstr(argv[0], "policy") != NULL || strstr(argv[0], "POLICY") != NULL) {
        qlfi_setreply(ctx, "550", "5.7.1",
                      strstr(argv[0], "policy") ? "[policy] refused" : "[POLICY] refused");
        return R_REJECT;
    }
    if (strstr(argv[0], "tempfail") == NULL) return R_CONTINUE;
    qlfi_setmlreply(ctx, "451", "4.7.1", "first line", "try again later", (char *)NULL);
    return R_TEMPFAIL;
}

static int on_eom(filter_ctx *ctx) {
    unsigned char *body = malloc(kBodySize);
    int failed = 0;
    if (body == NULL) return R_TEMPFAIL;
    memset(body, 'x', kBodySize);
    memcpy(body + kBodySize - 3, "end", 3);
    failed |= qlfi_addheader(ctx, "X-Added", "one");
    failed |= qlfi_chgheader(ctx, "Subject", 1, "changed");
    failed |= qlfi_chgheader(ctx, "X-Old", 1, NULL);
    failed |= qlfi_insheader(ctx, 0, "X-First", "top");
    failed |= qlfi_addrcpt(ctx, "<new@example.com>");
    failed |= qlfi_addrcpt_par(ctx, "<par@example.com>", "NOTIFY=NEVER");
    failed |= qlfi_delrcpt(ctx, "<old@example.com>");
    failed |= qlfi_chgfrom(ctx, "<from@example.com>", "SIZE=10");
    failed |= qlfi_replacebody(ctx, body, kBodySize);
    failed |= qlfi_quarantine(ctx, "held for review");
    failed |= qlfi_progress(ctx);
    free(body);
    return failed ? R_TEMPFAIL : R_ACCEPT;
}

int main(int argc, char *argv[]) {
    filter_desc desc;
    memset(&desc, 0, sizeof desc);
    desc.xxfi_name = "modfilter";
    desc.xxfi_version = QLFI_VERSION;
    desc.xxfi_flags = 0x1ff;
    desc.xxfi_negotiate = on_negotiate;
    desc.xxfi_helo = on_helo;
    desc.xxfi_rcpt = on_rcpt;
    desc.xxfi_eom = on_eom;
    if (argc != 2 || qlfi_register(&desc) != 0 || qlfi_setconn(argv[1]) != 0) return 2;
    return qlfi_main() == 0 ? 0 : 1;
}
