/*
 * vantle/testing.h - plays the mail server's side of a conversation to a
 * filter inside the test program: no socket, no second process.
 *
 * A harness takes a filter descriptor (as qlfi_register does) and runs the
 * library's own protocol engine and callback API on it, on a thread of the
 * harness, over an in-memory connection. Each step call sends one command
 * as a mail server would, waits until the filter has handled it, and returns
 * what came back: the reply and, at end of message, the modifications, and
 * every frame byte for byte as a mail server would read it.
 *
 *     qlfi_harness *h = qlfi_harness_new(&desc);
 *     qlfi_harness_negotiate(h, 6, QLFI_OFFER_ACTIONS, QLFI_OFFER_FLAGS);
 *     qlfi_harness_connect(h, "client.example.net", AF_INET, "192.0.2.7", 4711);
 *     const qlfi_step *s = qlfi_harness_rcpt(h, "<trap@example.com>", NULL);
 *     // s->reply == QLFI_REPLY_TEXT, s->text "550 5.7.1 no mail for the trap"
 *     qlfi_harness_free(h);
 *
 * The harness sends what it is told, in the order it is told, also a step
 * the filter negotiated to leave out or a command out of order; the filter
 * then gets what the library does with it on a real connection.
 *
 * Process-wide state. The library keeps one table of which protocol steps
 * may be left out, and marks in it stay for every later connection of the
 * process; a harness made while no other harness lives clears them, so each
 * test starts from the protocol's initial state. Harnesses alive at once
 * share the marks as connections of one filter do. A harness must not share
 * a process with a filter serving real connections (qlfi_main).
 *
 * Threads. The filter's callbacks run on the harness's own thread, one step
 * at a time, while the step call waits; a harness is used from one thread
 * at a time. Log lines go where the program sent them (qlfi_setlogfn) or to
 * syslog.
 *
 * Link with `pkg-config --static --libs vantle-testing` or the CMake target
 * vantle::testing instead of libvantle: this static library holds the
 * whole filter library.
 */
#ifndef VANTLE_TESTING_H
#define VANTLE_TESTING_H

#include <stddef.h>

#include <vantle/vantle.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What a mail server offers at most: every action, and every step left out
 * or unanswered at the filter's wish. */
#define QLFI_OFFER_ACTIONS 0x1ffUL
#define QLFI_OFFER_FLAGS 0x1fffffUL

/* Reply letters (qlfi_step.reply). */
#define QLFI_REPLY_NONE 0 /* no reply to this step */
#define QLFI_REPLY_CONTINUE 'c'
#define QLFI_REPLY_REJECT 'r'
#define QLFI_REPLY_TEMPFAIL 't'
#define QLFI_REPLY_TEXT 'y' /* a reply code with its text: see text */
#define QLFI_REPLY_DISCARD 'd'
#define QLFI_REPLY_ACCEPT 'a'
#define QLFI_REPLY_SKIP 's'
#define QLFI_REPLY_OPTIONS 'O' /* the negotiation reply: see version ... */

/* Modification kinds (qlfi_mod.kind): the letters the mail server reads. */
#define QLFI_MOD_ADDHEADER 'h'   /* name, value */
#define QLFI_MOD_CHGHEADER 'm'   /* index, name, value ("" deletes) */
#define QLFI_MOD_INSHEADER 'i'   /* index, name, value */
#define QLFI_MOD_ADDRCPT '+'     /* name: the recipient */
#define QLFI_MOD_ADDRCPT_PAR '2' /* name: the recipient, value: its arguments */
#define QLFI_MOD_DELRCPT '-'     /* name: the recipient */
#define QLFI_MOD_CHGFROM 'e'     /* name: the sender, value: its arguments or NULL */
#define QLFI_MOD_REPLBODY 'b'    /* body, body_len: the new body, pieces joined */
#define QLFI_MOD_QUARANTINE 'q'  /* name: the reason */
#define QLFI_MOD_PROGRESS 'p'    /* nothing */

typedef struct qlfi_harness qlfi_harness;

/* One frame the filter sent, as the mail server reads it. */
typedef struct qlfi_frame {
    char letter;
    const unsigned char *payload; /* len bytes; NULL when len is 0 */
    size_t len;
} qlfi_frame;

/* One message modification. Fields a kind does not use are 0 or NULL. */
typedef struct qlfi_mod {
    char kind;                 /* QLFI_MOD_* */
    unsigned long index;       /* QLFI_MOD_CHGHEADER, QLFI_MOD_INSHEADER */
    const char *name;          /* header name, address or quarantine reason */
    const char *value;         /* header value or ESMTP arguments */
    const unsigned char *body; /* QLFI_MOD_REPLBODY: body_len bytes */
    size_t body_len;
} qlfi_mod;

/* What came back for one step. Everything it points to belongs to the
 * harness and stays valid until the next step call or qlfi_harness_free. */
typedef struct qlfi_step {
    char reply;       /* QLFI_REPLY_*: the verdict letter, or NONE */
    const char *text; /* QLFI_REPLY_TEXT: the reply text ("550 5.7.1 ..."), else NULL */
    int ended;        /* 1 when the conversation ended with this step (quit, or the
                       * library closed the connection); later steps fail */
    size_t nmods;     /* modifications in the order the filter made them */
    const qlfi_mod *mods;
    size_t nframes; /* every frame sent back, in order: modifications, then the reply */
    const qlfi_frame *frames;
    /* QLFI_REPLY_OPTIONS only: the negotiated protocol version, actions and
     * protocol flags, and per macro stage (MACRO_CONNECT ... MACRO_EOH) the
     * macro names the filter asked for, or NULL. */
    unsigned long version;
    unsigned long actions;
    unsigned long flags;
    const char *symlists[7];
} qlfi_step;

/* Makes a harness for the descriptor, which the harness copies (so the
 * caller's may go away; the callbacks must stay). The descriptor is checked
 * as qlfi_register checks it. Returns NULL when it is refused or memory runs
 * short; qlfi_lasterror() then says why. */
VANTLE_API qlfi_harness *qlfi_harness_new(const filter_desc *desc);
/* Ends a conversation still under way as a dropped connection ends it (the
 * filter's xxfi_abort when a message was under way, then xxfi_close), waits
 * for the harness's thread and frees everything. NULL is a no-op. */
VANTLE_API void qlfi_harness_free(qlfi_harness *h);

/* The steps. Each sends one command and returns what came back, or NULL
 * when h is NULL, the conversation has ended, an argument is invalid (as
 * noted; a NULL string where one is needed) or memory runs short. */

/* Option negotiation: protocol version (the library speaks 2 to 6), the
 * actions and the protocol flags offered; an offer of 0 stands for 0x0f
 * actions and 0x3f flags, as on the wire. */
VANTLE_API const qlfi_step *qlfi_harness_negotiate(qlfi_harness *h, unsigned long version,
                                                   unsigned long actions, unsigned long flags);
/* Macros for a stage (MACRO_CONNECT ... MACRO_EOH), sent now, before the
 * stage's command: list holds name, value, name, value, ..., NULL (at least
 * one pair). The filter sends nothing back for macros. */
VANTLE_API const qlfi_step *qlfi_harness_macros(qlfi_harness *h, int stage, const char *const *list);
/* Connection details. family: AF_INET (address dotted, port), AF_INET6
 * (address in text form, port), AF_UNIX (address: the socket path, port
 * unused) or AF_UNSPEC (no address: the filter gets NULL). */
VANTLE_API const qlfi_step *qlfi_harness_connect(qlfi_harness *h, const char *host, int family,
                                                 const char *address, unsigned short port);
VANTLE_API const qlfi_step *qlfi_harness_helo(qlfi_harness *h, const char *name);
/* Envelope sender or recipient, with its ESMTP arguments: args is NULL or a
 * NULL-ended list. */
VANTLE_API const qlfi_step *qlfi_harness_mail(qlfi_harness *h, const char *sender, const char *const *args);
VANTLE_API const qlfi_step *qlfi_harness_rcpt(qlfi_harness *h, const char *rcpt, const char *const *args);
VANTLE_API const qlfi_step *qlfi_harness_data(qlfi_harness *h);
VANTLE_API const qlfi_step *qlfi_harness_header(qlfi_harness *h, const char *name, const char *value);
VANTLE_API const qlfi_step *qlfi_harness_eoh(qlfi_harness *h);
/* One body chunk of 1 to 65535 bytes, as a mail server cuts a body. */
VANTLE_API const qlfi_step *qlfi_harness_body(qlfi_harness *h, const void *bytes, size_t len);
/* End of message: modifications, then the verdict on the message. */
VANTLE_API const qlfi_step *qlfi_harness_eom(qlfi_harness *h);
/* The message under way is abandoned; no reply. */
VANTLE_API const qlfi_step *qlfi_harness_abort(qlfi_harness *h);
/* An SMTP command the mail server did not recognise. */
VANTLE_API const qlfi_step *qlfi_harness_unknown(qlfi_harness *h, const char *command);
/* The end of the conversation (ended is then 1); no reply. */
VANTLE_API const qlfi_step *qlfi_harness_quit(qlfi_harness *h);
/* The end of this SMTP connection, the same filter connection going on with
 * a new one (a connect follows); no reply. */
VANTLE_API const qlfi_step *qlfi_harness_newconn(qlfi_harness *h);

#ifdef __cplusplus
}
#endif

#endif /* VANTLE_TESTING_H */
