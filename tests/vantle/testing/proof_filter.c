/*
 * Mixes what the callbacks receive into a per-connection hash, then answers with the verdict that
 * an argument or a macro names. The hash hangs from the context's private pointer: whichever
 * callback comes first creates it, later ones extend it, and the close callback frees it. At end
 * of message the macros are mixed in, the requested modifications are made, and the hash goes out
 * as a header before the verdict is returned.
 */
#include "proof_filter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/un.h>

/* The running hash of what the connection gave the filter (FNV-1a). */
typedef struct seen {
    /* Neither end of message nor abort resets it, so a second message's X-Seen also depends on the
       first message. */
    uint64_t hash;
} seen;

/* Creates the state on first use, because the first callback differs: version 2 filters start
   without negotiate. Running out of memory ends the process, so callers need no null check. */
static seen *seen_of(filter_ctx *ctx) {
    seen *s = qlfi_getpriv(ctx);
    if (s == NULL) {
        s = malloc(sizeof *s);
        if (s == NULL) abort();
        s->hash = 14695981039346656037ULL;
        qlfi_setpriv(ctx, s);
    }
    return s;
}

static void mix_bytes(filter_ctx *ctx, const void *bytes, size_t len) {
    seen *s = seen_of(ctx);
    const unsigned char *p = bytes;
    for (size_t i = 0; i < len; ++i) s->hash = (s->hash ^ p[i]) * 1099511628211ULL;
    /* Without it the items "ab", "c" and "a", "bc" would hash alike. */
    s->hash = (s->hash ^ 0xff) * 1099511628211ULL; /* ends each item */
}

/* A missing text counts as (null), so an undefined macro changes the hash differently from an
   empty one. */
static void mix(filter_ctx *ctx, const char *text) {
    mix_bytes(ctx, text == NULL ? "(null)" : text, strlen(text == NULL ? "(null)" : text));
}

/* The verdict words and what each makes the callback do. */
enum reply_kind { PLAIN, TEXT5, TEXT4, LINES };
/* Searched from the top, so table order decides, not position in the text: "!skip !reject" gives
   R_REJECT. */
static const struct {
    const char *word;
    int result;
    enum reply_kind kind;
} verdicts[] = {
    {"!reject", R_REJECT, PLAIN}, {"!tempfail", R_TEMPFAIL, PLAIN}, {"!discard", R_DISCARD, PLAIN},
    {"!accept", R_ACCEPT, PLAIN}, {"!skip", R_SKIP, PLAIN},         {"!noreply", R_NOREPLY, PLAIN},
    {"!odd", 5, PLAIN},           {"!reply5", R_REJECT, TEXT5},     {"!reply4", R_TEMPFAIL, TEXT4},
    {"!lines", R_REJECT, LINES},
};

/* Takes a length because a body chunk need not end in NUL. The bound at + wl <= len keeps memcmp
   inside the text: in the 14 bytes of "!skip the rest", "!skip" is tried at offsets 0 to 9 at
   most. Reply texts are set on the context before returning, since the result carries only the
   verdict. */
static int verdict_in(filter_ctx *ctx, const char *text, size_t len) {
    if (text == NULL) return R_CONTINUE;
    for (size_t i = 0; i < sizeof verdicts / sizeof verdicts[0]; ++i) {
        size_t wl = strlen(verdicts[i].word);
        for (size_t at = 0; at + wl <= len; ++at) {
            if (memcmp(text + at, verdicts[i].word, wl) != 0) continue;
            switch (verdicts[i].kind) {
                case TEXT5:
                    qlfi_setreply(ctx, "550", "5.7.1", "refused by [proof]");
                    break;
                case TEXT4:
                    qlfi_setreply(ctx, "451", "4.3.2", "try [later]");
                    break;
                case LINES:
                    /* The cast matters in a variable argument list, where a plain NULL may be
                       passed as an integer of another size. */
                    qlfi_setmlreply(ctx, "550", "5.7.0", "first line", "second line", (char *)NULL);
                    break;
                case PLAIN:
                    break;
            }
            return verdicts[i].result;
        }
    }
    return R_CONTINUE;
}

static int verdict_of(filter_ctx *ctx, const char *text) {
    return verdict_in(ctx, text, text == NULL ? 0 : strlen(text));
}

/* The offer enters the hash, so a different offer shows in X-Seen. Actions are cut to what was
   offered, while the flags are passed on without looking at the offer. Two 16-digit numbers make
   43 characters, within the buffer. */
static int negotiate_with(filter_ctx *ctx, unsigned long offered_actions, unsigned long offered_flags,
                          unsigned long *actions, unsigned long *flags, unsigned long wanted_flags) {
    char text[64];
    snprintf(text, sizeof text, "negotiate %lx %lx", offered_actions, offered_flags);
    mix(ctx, text);
    *actions = offered_actions & 0x1ff;
    *flags = wanted_flags;
    if (offered_actions & QLFI_SETSYMLIST) {
        qlfi_setsymlist(ctx, MACRO_CONNECT, "j {client_addr}");
        qlfi_setsymlist(ctx, MACRO_EOM, "mods eom_verdict");
    }
    return R_CONTINUE;
}

static int on_negotiate(filter_ctx *ctx, unsigned long f0, unsigned long f1, unsigned long f2,
                        unsigned long f3, unsigned long *pf0, unsigned long *pf1, unsigned long *pf2,
                        unsigned long *pf3) {
    (void)f2, (void)f3, (void)pf2, (void)pf3;
    return negotiate_with(ctx, f0, f1, pf0, pf1, 0);
}

static int on_negotiate_quiet(filter_ctx *ctx, unsigned long f0, unsigned long f1, unsigned long f2,
                              unsigned long f3, unsigned long *pf0, unsigned long *pf1, unsigned long *pf2,
                              unsigned long *pf3) {
    (void)f2, (void)f3, (void)pf2, (void)pf3;
    /* The callbacks are the same as in the full variant and still return verdicts for the steps
       marked here. */
    return negotiate_with(
        ctx, f0, f1, pf0, pf1,
        QLFI_NR_HELO | QLFI_NR_RCPT | QLFI_NR_DATA | QLFI_NR_HEADER | QLFI_NR_EOH | QLFI_NR_BODY);
}

static int on_connect(filter_ctx *ctx, char *host, struct sockaddr *addr) {
    char text[160] = "no address";
    if (addr != NULL && addr->sa_family == AF_INET) {
        struct sockaddr_in *in = (struct sockaddr_in *)addr;
        char a[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &in->sin_addr, a, sizeof a);
        snprintf(text, sizeof text, "inet %s %u", a, (unsigned)ntohs(in->sin_port));
    } else if (addr != NULL && addr->sa_family == AF_INET6) {
        struct sockaddr_in6 *in6 = (struct sockaddr_in6 *)addr;
        char a[INET6_ADDRSTRLEN] = "";
        inet_ntop(AF_INET6, &in6->sin6_addr, a, sizeof a);
        snprintf(text, sizeof text, "inet6 %s %u", a, (unsigned)ntohs(in6->sin6_port));
    } else if (addr != NULL && addr->sa_family == AF_UNIX) {
        snprintf(text, sizeof text, "unix %s", ((struct sockaddr_un *)addr)->sun_path);
    }
    mix(ctx, host);
    mix(ctx, text);
    return verdict_of(ctx, host);
}

static int on_helo(filter_ctx *ctx, char *name) {
    mix(ctx, name);
    return verdict_of(ctx, name);
}

/* Serves both sender and recipient. All arguments up to the null are mixed, but only the first,
   the address, is searched for a verdict. */
static int on_envelope(filter_ctx *ctx, char **argv) {
    for (char **a = argv; *a != NULL; ++a) mix(ctx, *a);
    return verdict_of(ctx, argv[0]);
}

static int on_header(filter_ctx *ctx, char *name, char *value) {
    mix(ctx, name);
    mix(ctx, value);
    return verdict_of(ctx, value);
}

/* Without the macro the lookup gives null, which verdict_of turns into R_CONTINUE. */
static int on_data(filter_ctx *ctx) {
    mix(ctx, "data");
    return verdict_of(ctx, qlfi_getsymval(ctx, "data_verdict"));
}

static int on_eoh(filter_ctx *ctx) {
    mix(ctx, "eoh");
    return verdict_of(ctx, qlfi_getsymval(ctx, "eoh_verdict"));
}

/* Each chunk is a separate hash item, so the same body cut at other places gives another hash, and
   a verdict word split over two chunks is not found. */
static int on_body(filter_ctx *ctx, unsigned char *chunk, size_t len) {
    mix_bytes(ctx, chunk, len);
    return verdict_in(ctx, (const char *)chunk, len);
}

static int on_unknown(filter_ctx *ctx, const char *cmd) {
    mix(ctx, cmd);
    return verdict_of(ctx, cmd);
}

static int on_abort(filter_ctx *ctx) {
    mix(ctx, "abort");
    return R_CONTINUE;
}

/* Nothing is mixed here, as that could allocate the state anew. Clearing the pointer keeps a later
   callback on this context from using freed memory. */
static int on_close(filter_ctx *ctx) {
    free(qlfi_getpriv(ctx));
    qlfi_setpriv(ctx, NULL);
    return R_CONTINUE;
}

/* A body longer than one piece, so that it travels in two frames. */
enum { kBigBody = 70000 };

/* Whole words are compared, so "addrcpt_par" does not also trigger "addrcpt"; an unknown word does
   nothing. */
static void modify(filter_ctx *ctx, const char *word) {
    if (strcmp(word, "addheader") == 0) qlfi_addheader(ctx, "X-Added", "one");
    if (strcmp(word, "chgheader") == 0) qlfi_chgheader(ctx, "Subject", 2, "changed");
    if (strcmp(word, "delheader") == 0) qlfi_chgheader(ctx, "X-Old", 1, NULL);
    if (strcmp(word, "insheader") == 0) qlfi_insheader(ctx, 3, "X-Inserted", "folded\n\tvalue");
    if (strcmp(word, "addrcpt") == 0) qlfi_addrcpt(ctx, "<new@example.com>");
    if (strcmp(word, "addrcpt_par") == 0) qlfi_addrcpt_par(ctx, "<par@example.com>", "NOTIFY=NEVER");
    if (strcmp(word, "delrcpt") == 0) qlfi_delrcpt(ctx, "<old@example.com>");
    if (strcmp(word, "chgfrom") == 0) qlfi_chgfrom(ctx, "<from@example.com>", NULL);
    if (strcmp(word, "chgfrom_args") == 0) qlfi_chgfrom(ctx, "<from@example.com>", "SIZE=10");
    if (strcmp(word, "quarantine") == 0) qlfi_quarantine(ctx, "held for review");
    if (strcmp(word, "progress") == 0) qlfi_progress(ctx);
    if (strcmp(word, "emptybody") == 0) qlfi_replacebody(ctx, NULL, 0);
    if (strcmp(word, "bigbody") == 0) {
        unsigned char *body = malloc(kBigBody);
        if (body == NULL) abort();
        /* The repeating alphabet ties each byte to its position, so a lost or swapped piece shows:
           byte 69999 is 'h', as 69999 % 26 is 7. */
        for (size_t i = 0; i < kBigBody; ++i) body[i] = (unsigned char)('a' + i % 26);
        qlfi_replacebody(ctx, body, kBigBody);
        free(body);
    }
}

static int on_eom(filter_ctx *ctx) {
    static const char *const names[] = {"j", "{client_addr}", "{rcpt_addr}", "mods", "eom_verdict"};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) mix(ctx, qlfi_getsymval(ctx, names[i]));
    const char *mods = qlfi_getsymval(ctx, "mods");
    if (mods != NULL) {
        char words[256];
        /* strtok_r writes into its input, so it works on a copy. The copy holds 255 characters,
           and words beyond that are cut off. */
        snprintf(words, sizeof words, "%s", mods);
        for (char *save = NULL, *w = strtok_r(words, " ", &save); w != NULL; w = strtok_r(NULL, " ", &save))
            modify(ctx, w);
    }
    char hash[32];
    snprintf(hash, sizeof hash, "%016llx", (unsigned long long)seen_of(ctx)->hash);
    /* Added after the requested modifications, so X-Seen is the last one of the message. */
    qlfi_addheader(ctx, "X-Seen", hash);
    return verdict_of(ctx, qlfi_getsymval(ctx, "eom_verdict"));
}

static filter_desc full = {
    .xxfi_name = "proof",
    .xxfi_version = QLFI_VERSION,
    .xxfi_flags = 0x1ff,
    .xxfi_connect = on_connect,
    .xxfi_helo = on_helo,
    .xxfi_sender = on_envelope,
    .xxfi_rcpt = on_envelope,
    .xxfi_header = on_header,
    .xxfi_eoh = on_eoh,
    .xxfi_body = on_body,
    .xxfi_eom = on_eom,
    .xxfi_abort = on_abort,
    .xxfi_close = on_close,
    .xxfi_unrecognised = on_unknown,
    .xxfi_data = on_data,
    .xxfi_negotiate = on_negotiate,
};

/* Returns static descriptors that the caller must not free. The quiet and old ones are rebuilt
   from full on each call, which overwrites changes made through an earlier pointer. */
filter_desc *proof_filter(const char *variant) {
    static filter_desc quiet, old;
    quiet = full;
    quiet.xxfi_negotiate = on_negotiate_quiet;
    /* Version 2: neither negotiate, unknown nor DATA is called, set or not. */
    old = full;
    old.xxfi_version = 2;
    /* Adding headers is the one action X-Seen needs. */
    old.xxfi_flags = QLFI_ADDHDRS;
    if (variant == NULL) return NULL;
    if (strcmp(variant, "full") == 0) return &full;
    if (strcmp(variant, "quiet") == 0) return &quiet;
    if (strcmp(variant, "old") == 0) return &old;
    return NULL;
}
