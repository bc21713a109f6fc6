// Records shared by the engine, the entry module, the transport and the
// filter-side calls: the connection context, the handler argument record, the
// protocol flag and state constants. Internal to libvantle.
#ifndef VANTLE_INTERNAL_CONTEXT_H
#define VANTLE_INTERNAL_CONTEXT_H

#include <cstddef>
#include <cstdint>

#include <vantle/vantle.h>

#include "wire/protocol.h"

inline constexpr int MAX_MACROS = 7;

// What one connection may make the library hold for its macros: the blocks of
// all seven slots together, each the stage's bytes and one pointer per name
// and value. Mail servers send a few kilobytes; a connection that sends more
// is ended.
inline constexpr size_t VA_MACRO_BYTES_MAX = size_t{1} << 20;
// Strings in one sender or recipient command: the address and its ESMTP
// arguments. An SMTP command line holds a few dozen at most.
inline constexpr size_t VA_ENVELOPE_ARGS_MAX = 1024;

class conn_io;

// One connection from the mail server. The fields up to mta_actions are in
// the documented order; the transport may keep fields of its own after them.
// The transport allocates it with calloc; va_clr_ctx releases it with free,
// together with every block it holds (all of them malloc'd).
struct filter_ctx {
    unsigned long conn_id;
    int sd;
    int dbg;
    int64_t timeout;
    int state;
    filter_desc *desc;
    int lib_version;
    unsigned long actions;
    unsigned long flags;
    unsigned long flags_to_mta;
    int version;
    // Per stage, one heap block: the NULL-ended name/value list, then the
    // bytes it points into (the macro handler's copy of the payload).
    char **macro_lists[MAX_MACROS];
    char *symbol_lists[MAX_MACROS];
    char *reply;
    void *private_data;
    int mta_version;
    unsigned long mta_flags;
    unsigned long mta_actions;
    // The transport's own: how the engine reaches the connection (NULL: the
    // socket transport, internal/conn_io.h).
    conn_io *io;
    // Bytes each macro slot's block takes (list and bytes), counted against
    // VA_MACRO_BYTES_MAX.
    size_t macro_sizes[MAX_MACROS];
    // Set once a write failed: the frame in hand may have gone out cut, so
    // nothing more may be written on the connection (va_send).
    bool write_failed;
};

struct cmd_args {
    size_t len;
    char *buf;
    int macro_slot;
    filter_ctx *ctx;
};

// Handler-only results, never seen by filter programs.
inline constexpr int R_KEEP = 20;
inline constexpr int R_ABORT = 21;
inline constexpr int R_OPTIONS = 22;
inline constexpr int R_FAIL = -1;

// Protocol flags under the engine's names, from the one wire definition.
// Constants, not macros: <netdb.h> defines NO_DATA as a macro, so no engine
// source may include it.
inline constexpr unsigned long NO_CONNECT = vwire::flag::no_connect;
inline constexpr unsigned long NO_HELO = vwire::flag::no_helo;
inline constexpr unsigned long NO_SENDER = vwire::flag::no_sender;
inline constexpr unsigned long NO_RCPT = vwire::flag::no_rcpt;
inline constexpr unsigned long NO_BODY = vwire::flag::no_body;
inline constexpr unsigned long NO_HEADERS = vwire::flag::no_headers;
inline constexpr unsigned long NO_EOH = vwire::flag::no_eoh;
inline constexpr unsigned long NR_HEADER = vwire::flag::nr_header;
inline constexpr unsigned long NO_UNRECOGNISED = vwire::flag::no_unrecognised;
inline constexpr unsigned long NO_DATA = vwire::flag::no_data;
inline constexpr unsigned long FLAG_CARRIED_OVER = vwire::flag::carried_over;
inline constexpr unsigned long NR_CONNECT = vwire::flag::nr_connect;
inline constexpr unsigned long NR_HELO = vwire::flag::nr_helo;
inline constexpr unsigned long NR_SENDER = vwire::flag::nr_sender;
inline constexpr unsigned long NR_RCPT = vwire::flag::nr_rcpt;
inline constexpr unsigned long NR_DATA = vwire::flag::nr_data;
inline constexpr unsigned long NR_UNRECOGNISED = vwire::flag::nr_unrecognised;
inline constexpr unsigned long NR_EOH = vwire::flag::nr_eoh;
inline constexpr unsigned long NR_BODY = vwire::flag::nr_body;
inline constexpr unsigned long NR_ALL = vwire::flag::nr_all;
inline constexpr unsigned long INTERNAL_FLAGS = vwire::flag::internal;

// The public header spells the same bits for filter programs.
static_assert(QLFI_NO_CONNECT == NO_CONNECT && QLFI_NO_HELO == NO_HELO && QLFI_NO_SENDER == NO_SENDER &&
              QLFI_NO_RCPT == NO_RCPT && QLFI_NO_BODY == NO_BODY && QLFI_NO_HEADERS == NO_HEADERS &&
              QLFI_NO_EOH == NO_EOH && QLFI_NR_HEADER == NR_HEADER &&
              QLFI_NO_UNRECOGNISED == NO_UNRECOGNISED && QLFI_NO_DATA == NO_DATA &&
              QLFI_NR_CONNECT == NR_CONNECT && QLFI_NR_HELO == NR_HELO && QLFI_NR_SENDER == NR_SENDER &&
              QLFI_NR_RCPT == NR_RCPT && QLFI_NR_DATA == NR_DATA && QLFI_NR_UNRECOGNISED == NR_UNRECOGNISED &&
              QLFI_NR_EOH == NR_EOH && QLFI_NR_BODY == NR_BODY && QLFI_NR_ALL == NR_ALL);
static_assert(QLFI_ADDHDRS == vwire::action::add_headers && QLFI_CHGBODY == vwire::action::change_body &&
              QLFI_ADDRCPT == vwire::action::add_rcpt && QLFI_DELRCPT == vwire::action::del_rcpt &&
              QLFI_CHGHDRS == vwire::action::change_headers && QLFI_QUARANTINE == vwire::action::quarantine &&
              QLFI_CHGFROM == vwire::action::change_from && QLFI_ADDRCPT_PAR == vwire::action::add_rcpt_par &&
              QLFI_SETSYMLIST == vwire::action::set_symlist);

enum : int {
    STATE_NONE = -1,
    STATE_INIT = 0,
    STATE_OPTIONS = 1,
    STATE_CONNECT = 2,
    STATE_HELO = 3,
    STATE_SENDER = 4,
    STATE_RCPT = 5,
    STATE_DATA = 6,
    STATE_HEADER = 7,
    STATE_EOH = 8,
    STATE_BODY = 9,
    STATE_EOM = 10,
    STATE_QUIT = 11,
    STATE_ABORT = 12,
    STATE_UNRECOGNISED = 13,
    STATE_QUIT_NEWCONN = 14,
};
inline constexpr int STATE_COUNT = 15;
inline constexpr uint32_t STATE_SKIPPABLE = 0x10000;

// Engine entry points used by the transport and the filter-side calls.
int va_engine(filter_ctx *ctx);
void va_clr_ctx(filter_ctx *ctx);
void va_clr_macros(filter_ctx *ctx, int m);
int va_sendok(filter_ctx *ctx, int flag);

#endif
