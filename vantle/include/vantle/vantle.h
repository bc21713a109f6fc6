/*
 * vantle.h - the mail filter library.
 *
 * A filter program fills a filter_desc, registers it with qlfi_register,
 * names its socket with qlfi_setconn and hands control to qlfi_main, which
 * serves every connection the mail server opens until the program is stopped
 * (qlfi_stop, SIGTERM, SIGINT or SIGHUP). Each connection runs on a thread of
 * its own; the callbacks of one connection are called from that one thread.
 *
 * Signals: qlfi_main blocks SIGTERM, SIGINT and SIGHUP in the thread that
 * calls it, so every thread it starts inherits the block, and takes them on a
 * thread of its own. A thread the program starts itself before qlfi_main must
 * have these three signals blocked (pthread_sigmask around pthread_create),
 * or be started after qlfi_main has begun; otherwise the kernel may hand it a
 * SIGTERM whose default action ends the process without a graceful stop.
 *
 * Memory shortage: every allocation of the library may fail, and each failure
 * ends in one of three ways; the mail server never gets a wrong reply and a
 * callback never a wrong value.
 *   - The connection ends (no reply to the command in hand, xxfi_abort when
 *     a message was under way, xxfi_close): when a command cannot be read,
 *     the context or thread of a new connection cannot be made, the sender's
 *     or a recipient's argument vector, the negotiation reply or the string
 *     handed to xxfi_unrecognised cannot be built.
 *   - The call returns its error and changes nothing: qlfi_setconn,
 *     qlfi_opensocket and qlfi_main (-1); qlfi_register (-1, after which
 *     qlfi_opensocket and qlfi_main refuse until a registration succeeds);
 *     qlfi_setreply, qlfi_setmlreply, qlfi_setsymlist and the modification
 *     calls (-1, nothing sent), after which the filter chooses its verdict.
 *   - A stage's macros are missing: when the macros sent for a stage cannot
 *     be stored, qlfi_getsymval finds none of that stage (never the values
 *     an earlier command of the same stage brought).
 *
 * What one connection may cost: whatever the mail server sends, the library
 * holds for a connection at most
 *   - one command frame, of at most 2 MiB (a frame over 256 KiB is let go
 *     at the next command);
 *   - its macros: 1 MiB for all seven stages together, each stage counted as
 *     its bytes plus 8 bytes for each name and each value (mail servers send
 *     a few kilobytes);
 *   - for a sender or recipient command, a vector of its strings: the
 *     address and at most 1023 ESMTP arguments;
 *   - the reply text and symbol lists the filter itself set.
 * A connection whose macros or envelope arguments go beyond this is ended
 * (logged, e.g. "NAME: macros[7]: more than 1048576 bytes of macros"), with
 * xxfi_abort when a message was under way and xxfi_close.
 *
 * Log lines: every line the library writes has its control characters
 * (bytes below 0x20, and 0x7f) written as \xHH, so a host name or address
 * holding a line break stays on its line: one call, one line. Backslashes
 * are passed as they are.
 *
 * Plain C11 and C++. Build with `cc prog.c $(pkg-config --cflags --libs vantle)`.
 */
#ifndef VANTLE_VANTLE_H
#define VANTLE_VANTLE_H

#include <stddef.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <vantle/version.h> /* VANTLE_VERSION_MAJOR, _MINOR, _PATCH */

#if defined(__GNUC__)
#define VANTLE_API __attribute__((visibility("default")))
#else
#define VANTLE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* This library's interface version, for xxfi_version. It is not the
 * toolkit's release (VANTLE_VERSION_*), and does not follow it. */
#define QLFI_VERSION 0x01000001

/* Callback results. */
#define R_CONTINUE 0  /* go on; answered 'continue' */
#define R_REJECT 1    /* reject (the message, or this recipient) */
#define R_DISCARD 2   /* accept, then throw the message away */
#define R_ACCEPT 3    /* accept without further filtering */
#define R_TEMPFAIL 4  /* temporary failure */
#define R_NOREPLY 7   /* no reply (a step negotiated as not answered) */
#define R_SKIP 8      /* skip the rest of this kind of step (body chunks) */
#define R_ALL_OPTS 10 /* xxfi_negotiate only: take everything offered */

/* Protocol flags: QLFI_NO_* steps the mail server may leave out, QLFI_NR_*
 * steps the filter does not answer. */
#define QLFI_NO_CONNECT 0x1UL
#define QLFI_NO_HELO 0x2UL
#define QLFI_NO_SENDER 0x4UL
#define QLFI_NO_RCPT 0x8UL
#define QLFI_NO_BODY 0x10UL
#define QLFI_NO_HEADERS 0x20UL
#define QLFI_NO_EOH 0x40UL
#define QLFI_NR_HEADER 0x80UL
#define QLFI_NO_UNRECOGNISED 0x100UL
#define QLFI_NO_DATA 0x200UL
#define QLFI_NR_CONNECT 0x1000UL
#define QLFI_NR_HELO 0x2000UL
#define QLFI_NR_SENDER 0x4000UL
#define QLFI_NR_RCPT 0x8000UL
#define QLFI_NR_DATA 0x10000UL
#define QLFI_NR_UNRECOGNISED 0x20000UL
#define QLFI_NR_EOH 0x40000UL
#define QLFI_NR_BODY 0x80000UL
#define QLFI_NR_ALL 0xff080UL

/* Action bits (xxfi_flags): the message modifications a filter may make. */
#define QLFI_ADDHDRS 0x01UL
#define QLFI_CHGBODY 0x02UL
#define QLFI_ADDRCPT 0x04UL
#define QLFI_DELRCPT 0x08UL
#define QLFI_CHGHDRS 0x10UL
#define QLFI_QUARANTINE 0x20UL
#define QLFI_CHGFROM 0x40UL
#define QLFI_ADDRCPT_PAR 0x80UL
#define QLFI_SETSYMLIST 0x100UL

/* Macro slots (qlfi_setsymlist). */
#define MACRO_CONNECT 0
#define MACRO_HELO 1
#define MACRO_SENDER 2
#define MACRO_RCPT 3
#define MACRO_DATA 4
#define MACRO_EOM 5
#define MACRO_EOH 6

/* One connection from the mail server; opaque to filter programs. */
typedef struct filter_ctx filter_ctx;

/* The filter descriptor. Every callback may be NULL. Strings passed to a
 * callback are valid only during the call.
 *
 * xxfi_connect's addr is the mail server's client, valid only during the
 * call; look at addr->sa_family before the rest:
 *   AF_INET    struct sockaddr_in; sin_port in network byte order, 0 when
 *              the mail server sent none
 *   AF_INET6   struct sockaddr_in6; sin6_port likewise, flow 0
 *              (IPv4-mapped addresses arrive as such, ::ffff:a.b.c.d).
 *              The mail server's text may carry the tag "IPv6:" (in any
 *              case) and a zone, "fe80::1%eth0": sin6_scope_id is then the
 *              zone as a number ("%2") or the index of the local interface
 *              of that name, and 0 for any other zone or none.
 *   AF_UNIX    struct sockaddr_un; sun_path the client's socket path
 *   addr NULL  the mail server knows no address (a local client)
 * A library built with QL_INET6=OFF never passes AF_INET6: it ends a
 * connection whose client is IPv6 as malformed. */
typedef struct filter_desc {
    const char *xxfi_name;    /* the filter's name; first word of every log line */
    int xxfi_version;         /* QLFI_VERSION (or 2, 3, 4 for older filters) */
    unsigned long xxfi_flags; /* QLFI_ADDHDRS ... : actions the filter wants */
    int (*xxfi_connect)(filter_ctx *, char *hostname, struct sockaddr *addr);
    int (*xxfi_helo)(filter_ctx *, char *helo);
    int (*xxfi_sender)(filter_ctx *, char **argv);
    int (*xxfi_rcpt)(filter_ctx *, char **argv);
    int (*xxfi_header)(filter_ctx *, char *name, char *value);
    int (*xxfi_eoh)(filter_ctx *);
    int (*xxfi_body)(filter_ctx *, unsigned char *chunk, size_t len);
    int (*xxfi_eom)(filter_ctx *);
    int (*xxfi_abort)(filter_ctx *);
    int (*xxfi_close)(filter_ctx *);
    int (*xxfi_unrecognised)(filter_ctx *, const char *cmd);
    int (*xxfi_data)(filter_ctx *);
    int (*xxfi_negotiate)(filter_ctx *, unsigned long f0, unsigned long f1, unsigned long f2,
                          unsigned long f3, unsigned long *pf0, unsigned long *pf1, unsigned long *pf2,
                          unsigned long *pf3);
} filter_desc;

/* ------------------------------------------------------------------------ */
/* Registration and main entry. 0 on success, -1 on failure.                */
/* ------------------------------------------------------------------------ */

/* Copies and checks the descriptor (interface version). A NULL name is
 * replaced by "Unknown", in the caller's record too. -1, changing nothing,
 * while qlfi_main runs: connections read the registration. */
VANTLE_API int qlfi_register(filter_desc *desc);
/* The connection specification:
 *   unix:PATH, local:PATH or PATH      Unix-domain socket
 *   inet:PORT, inet:HOST:PORT, inet:PORT@HOST          IPv4
 *   inet6:PORT, inet6:[HOST]:PORT, inet6:PORT@HOST     IPv6
 *   fd:N, fd:NAME                      a socket inherited from a service manager
 * PORT is 1..65535 or a service name; without HOST every local address.
 *
 * Socket activation: a service manager may pass listening sockets
 * (LISTEN_PID naming this process, LISTEN_FDS the count, descriptors from 3
 * on, LISTEN_FDNAMES their colon-separated names). fd:N serves descriptor N,
 * fd:NAME the one of that name; a Unix-domain PATH equal to the address an
 * inherited socket is bound to serves that socket too, so a configuration
 * written for a self-made socket works unchanged. The inherited socket must
 * be a listening stream socket (else the start fails, logged). Its file is
 * never re-moded (qlfi_setsockmode) or removed, and no lock file is made;
 * it stays open when qlfi_main returns, so connections that arrive between
 * a stop and the next start wait in its queue. The library takes the
 * variables over at the first qlfi_opensocket or qlfi_main: the inherited
 * descriptors become close-on-exec and LISTEN_PID, LISTEN_FDS and
 * LISTEN_FDNAMES are removed from the environment. Variables whose
 * LISTEN_PID names another process are ignored and left as they are. */
VANTLE_API int qlfi_setconn(const char *spec);
/* Seconds each read or write on a connection may wait (default 7210). 0
 * means no limit: a mail server that stops answering, or stops reading,
 * then holds its connection's thread until it closes the connection.
 * Negative values: -1, and the limit stays as it was. */
VANTLE_API int qlfi_settimeout(int seconds);
/* How long a stop (qlfi_stop, the first SIGTERM, SIGINT or SIGHUP) lets live
 * connections finish, in seconds; 0, the default, waits as long as they
 * take. Once it has passed, the connections still open are shut down (a
 * thread inside a callback ends when the callback returns) and counted in
 * one LOG_WARNING line, "NAME: stop deadline passed, closing N
 * connection(s)". -1 for a negative value, which changes nothing; else 0.
 * Read when the listener stops. */
VANTLE_API int qlfi_setstoptimeout(int seconds);
/* Listen backlog, 1 or more (default 128). */
VANTLE_API int qlfi_setbacklog(int backlog);
/* Debug level of the library's trace lines on standard output (default 0). */
VANTLE_API int qlfi_setdbg(int level);
/* Mode and group of a Unix-domain socket file, for a qlfi_opensocket or
 * qlfi_main called afterwards. The file gets mode (permission bits, e.g.
 * 0660) and, unless group is (gid_t)-1, that group, after bind and before
 * listen, so no connection can arrive while it has the mode the umask gave
 * it. Setting a group the process is not a member of needs root. Ignored for
 * inet and inet6 sockets. -1 for bits outside 07777. Without this call the
 * file's mode comes from the umask. A socket whose mode or group cannot be
 * set is not opened (logged). The mode and group are set through a
 * descriptor of the file bind made, never through its path: when the path no
 * longer names a socket of this process's user by then, the socket is not
 * opened ("socket file replaced before its mode was set"). Needs /proc. An
 * inherited socket (fd:, see qlfi_setconn) is never re-moded. */
VANTLE_API int qlfi_setsockmode(mode_t mode, gid_t group);
/* Routes the library's log lines to fn instead of syslog: fn gets the
 * priority (LOG_ERR, LOG_WARNING) and exactly the text syslog would get, and
 * arg as given; fn and arg are set together, so a line never reaches one
 * with the other's partner. fn may be called from several connection
 * threads at once and must not call back into the library. NULL restores
 * syslog. Set before qlfi_main: -1 while qlfi_main runs, else 0.
 * Without it the lines go to syslog with whatever openlog the program did;
 * call openlog(name, LOG_PID, LOG_MAIL) first, or they go to facility
 * "user". */
VANTLE_API int qlfi_setlogfn(void (*fn)(int priority, const char *line, void *arg), void *arg);
/* The last error line (LOG_ERR) the library logged on the calling thread,
 * exactly as it went to syslog or the log function, e.g.
 * "hello: cannot bind /run/hello.sock: Permission denied"; "" when there is
 * none. The set-up calls (qlfi_register ... qlfi_main) log on the caller's
 * own thread, so after one of them fails this names the cause even where no
 * syslog runs:
 *     if (qlfi_main() != 0) { fprintf(stderr, "%s\n", qlfi_lasterror()); }
 * The text belongs to the library and is valid until the next call into the
 * library on this thread. Never NULL. */
VANTLE_API const char *qlfi_lasterror(void);
/* Opens the listening socket now (before qlfi_main). A Unix-domain socket
 * file already at the path is replaced when nobody listens on it (left over
 * from a filter that is gone); when a process listens on it, the call fails
 * and logs "another process listens on this socket". A file of another kind
 * is never touched. qlfi_main follows the same rule. remove_socket is kept
 * for compatibility and changes nothing. -1 without a registration, and
 * after a failed qlfi_register (logged: "NAME: no filter is registered")
 * until a later one succeeds; the same holds for qlfi_main.
 *
 * The lock file: beside a Unix-domain socket PATH the library makes
 * PATH.lock, a regular file of mode 0600 (less the umask) owned by the
 * process, and holds an flock on it from before it looks at the path until
 * the socket is closed, so two instances started at once cannot both decide
 * that nobody listens: the second fails as above. It is removed with the
 * socket file. A PATH.lock that is a link, a FIFO or anything but a regular
 * file fails the call (logged). The directory must be writable.
 *
 * The file is removed only when qlfi_main stops (or a later
 * qlfi_opensocket replaces it), in the process that runs qlfi_main: a
 * program may call qlfi_opensocket, then fork and let the parent exit; the
 * child keeps the socket, its file and the lock. The directory is held open,
 * so a chdir after this call (a daemon's chdir("/")) does not change which
 * file is removed, even for a relative PATH. A socket file left behind by an
 * exit without a stop is replaced at the next start. */
VANTLE_API int qlfi_opensocket(int remove_socket);
/* Serves connections until stopped; 0 after a stop, -1 on failure. The
 * socket file it made is removed when it stops (a failure to is logged).
 * -1 also when the pipes that carry a stop to waiting threads cannot be made
 * (logged: "NAME: cannot make the stop wake-up pipes: ERROR").
 *
 * Readiness: with NOTIFY_SOCKET in the environment (a path, or '@' and an
 * abstract name), qlfi_main sends the datagram "READY=1" there once its
 * socket listens, and "STOPPING=1" when a stop begins; a send that fails is
 * logged at LOG_WARNING. Without NOTIFY_SOCKET nothing is sent. */
VANTLE_API int qlfi_main(void);
/* Asks qlfi_main to stop: no new connections; live ones finish. Always 0. */
VANTLE_API int qlfi_stop(void);
/* The release of the library actually loaded, which may be newer than the
 * VANTLE_VERSION_* the program was built with. Any pointer may be NULL; the
 * others are still filled. Always 0. */
VANTLE_API int qlfi_version(unsigned *major, unsigned *minor, unsigned *patch);

/* ------------------------------------------------------------------------ */
/* Calls a filter makes from its callbacks, on the connection's own thread. */
/* Unless noted: 0 on success, -1 on failure; a failed call changes         */
/* nothing and sends nothing. A NULL ctx always fails.                      */
/* ------------------------------------------------------------------------ */

/* Sets the reply text sent with the next R_REJECT (when rcode is 5xx) or
 * R_TEMPFAIL (4xx) instead of the bare verdict: "rcode xcode message".
 *   rcode    three digits, the first 4 or 5.
 *   xcode    NULL, "" or an enhanced code "C.S.D" whose class C equals the
 *            first digit of rcode; S and D are 1 to 3 digits.
 *   message  NULL, "" or text without CR or LF.
 * Parts given as NULL or "" are left out. The library copies the text and
 * frees it once sent; a later call replaces it. A text that does not fit the
 * verdict (5xx with R_TEMPFAIL) is kept for a later one. */
VANTLE_API int qlfi_setreply(filter_ctx *ctx, const char *rcode, const char *xcode, const char *message);
/* A multi-line reply text: after xcode come 1 to 32 lines (const char *,
 * none holding CR or LF), then NULL. Lines are joined by CR LF, each starting
 * "rcode-xcode " and the last "rcode xcode " (without xcode: "rcode-" and
 * "rcode "). Codes as for qlfi_setreply. */
VANTLE_API int qlfi_setmlreply(filter_ctx *ctx, const char *rcode, const char *xcode, ...);
/* Drops a reply text set by qlfi_setreply or qlfi_setmlreply and not sent
 * yet, so that it cannot go out with a later verdict; nothing set is no
 * error. A callback that gives up on the verdict its text was meant for
 * calls it before returning another. -1 only for a NULL ctx. */
VANTLE_API int qlfi_clearreply(filter_ctx *ctx);
/* The value of a macro the mail server sent, or NULL. A name matches when it
 * is the same, or when one of the two is the other in braces: "x" finds
 * "{x}" and "{x}" finds "x". Stages are searched latest first: end of
 * message, end of headers, DATA, recipient, sender, HELO, connect. The value
 * belongs to the library and stays valid until the mail server sends that
 * stage's macros again or the stage is cleared (a new recipient clears the
 * later stages, a new sender also the recipient's, and so on); NULL for a
 * NULL or empty name. */
VANTLE_API char *qlfi_getsymval(filter_ctx *ctx, const char *name);
/* Asks the mail server to send the macros `names` (space-separated, passed
 * as given) at stage `slot` (MACRO_CONNECT..MACRO_EOH); a filter using it
 * should also ask for QLFI_SETSYMLIST. Only from xxfi_negotiate: the lists
 * travel in the negotiation reply, sent when that callback returns.
 * The library copies names; a second call for a slot replaces the first.
 * -1 for another callback, a slot out of range, or NULL or empty names. */
VANTLE_API int qlfi_setsymlist(filter_ctx *ctx, int slot, const char *names);
/* The filter's own per-connection pointer, NULL until set. The library never
 * frees it; set it back to NULL (in xxfi_close) once the filter has released
 * what it points to, or the library logs a warning when the connection ends.
 * qlfi_getpriv returns NULL for a NULL ctx. */
VANTLE_API int qlfi_setpriv(filter_ctx *ctx, void *data);
VANTLE_API void *qlfi_getpriv(filter_ctx *ctx);

/* Message modifications. Each sends one request to the mail server at once,
 * ahead of the callback's own verdict, and is allowed only from xxfi_eom and
 * only when its action was negotiated (qlfi_progress needs none); otherwise
 * -1. -1 also when the request cannot be written.
 *
 * A write that fails or times out (a mail server that stops reading) may
 * have sent part of a frame. The library then ends the connection at once:
 * nothing more is written on it, the call returns -1, and every later
 * modification or verdict on that connection fails at once without
 * waiting; xxfi_close follows when the callback returns.
 *
 * Header names: non-empty printable ASCII without ':' or white space. Header
 * values: may be empty and may be folded (LF followed by a space or a tab)
 * but hold no CR, no other LF and no trailing line break. Indexes are
 * passed to the mail server as given (see each call); a negative index is
 * refused. Envelope addresses, their ESMTP arguments and the quarantine
 * reason hold no CR or LF; addresses and the reason are not empty. */

/* QLFI_ADDHDRS: appends header name: value. */
VANTLE_API int qlfi_addheader(filter_ctx *ctx, const char *name, const char *value);
/* QLFI_CHGHDRS: replaces the index-th header called name, counting the
 * headers of that name from 1 (0 is taken as 1); a NULL value deletes it.
 * The second Subject header is index 2. */
VANTLE_API int qlfi_chgheader(filter_ctx *ctx, const char *name, int index, const char *value);
/* QLFI_ADDHDRS: inserts header name: value at position index among all the
 * message's headers, counted from 0 (0: first). */
VANTLE_API int qlfi_insheader(filter_ctx *ctx, int index, const char *name, const char *value);
/* QLFI_ADDRCPT: adds an envelope recipient. */
VANTLE_API int qlfi_addrcpt(filter_ctx *ctx, const char *rcpt);
/* QLFI_ADDRCPT_PAR: adds a recipient with ESMTP arguments (args may be NULL). */
VANTLE_API int qlfi_addrcpt_par(filter_ctx *ctx, const char *rcpt, const char *args);
/* QLFI_DELRCPT: removes an envelope recipient, as the mail server named it. */
VANTLE_API int qlfi_delrcpt(filter_ctx *ctx, const char *rcpt);
/* QLFI_CHGFROM: replaces the envelope sender; args (ESMTP arguments) may be
 * NULL. */
VANTLE_API int qlfi_chgfrom(filter_ctx *ctx, const char *from, const char *args);
/* QLFI_CHGBODY: replaces the body with len bytes (bytes may be NULL when len
 * is 0, which empties the body). Large bodies go out in several pieces;
 * repeated calls append to the new body. */
VANTLE_API int qlfi_replacebody(filter_ctx *ctx, const unsigned char *bytes, size_t len);
/* Tells the mail server the filter is still working, so that a long
 * end-of-message step does not time out. */
VANTLE_API int qlfi_progress(filter_ctx *ctx);
/* QLFI_QUARANTINE: asks the mail server to hold the message; reason is not
 * empty. */
VANTLE_API int qlfi_quarantine(filter_ctx *ctx, const char *reason);

#ifdef __cplusplus
}
#endif

#endif /* VANTLE_VANTLE_H */
