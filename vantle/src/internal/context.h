// Records shared by the engine, the entry module, the transport and the
// filter-side calls: the connection context, the handler argument record, the
// protocol flag and state constants. Internal to libvantle.
#ifndef VANTLE_INTERNAL_CONTEXT_H
#define VANTLE_INTERNAL_CONTEXT_H

#include <cstddef>
#include <cstdint>

#include <vantle/vantle.h>

inline constexpr int MAX_MACROS = 7;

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
    char **macro_lists[MAX_MACROS];
    char *macro_bufs[MAX_MACROS];
    char *symbol_lists[MAX_MACROS];
    char *reply;
    void *private_data;
    int mta_version;
    unsigned long mta_flags;
    unsigned long mta_actions;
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

// Protocol flags under their own names. Constants, not macros: <netdb.h>
// defines NO_DATA as a macro, so no engine source may include it.
inline constexpr unsigned long NO_CONNECT = 0x1;
inline constexpr unsigned long NO_HELO = 0x2;
inline constexpr unsigned long NO_SENDER = 0x4;
inline constexpr unsigned long NO_RCPT = 0x8;
inline constexpr unsigned long NO_BODY = 0x10;
inline constexpr unsigned long NO_HEADERS = 0x20;
inline constexpr unsigned long NO_EOH = 0x40;
inline constexpr unsigned long NR_HEADER = 0x80;
inline constexpr unsigned long NO_UNRECOGNISED = 0x100;
inline constexpr unsigned long NO_DATA = 0x200;
inline constexpr unsigned long FLAG_CARRIED_OVER = 0x400;
inline constexpr unsigned long NR_CONNECT = 0x1000;
inline constexpr unsigned long NR_HELO = 0x2000;
inline constexpr unsigned long NR_SENDER = 0x4000;
inline constexpr unsigned long NR_RCPT = 0x8000;
inline constexpr unsigned long NR_DATA = 0x10000;
inline constexpr unsigned long NR_UNRECOGNISED = 0x20000;
inline constexpr unsigned long NR_EOH = 0x40000;
inline constexpr unsigned long NR_BODY = 0x80000;
inline constexpr unsigned long NR_ALL = 0xff080;
inline constexpr unsigned long INTERNAL_FLAGS = 0x70000000;

static_assert(NO_CONNECT == QLFI_NO_CONNECT && NO_DATA == QLFI_NO_DATA && NR_ALL == QLFI_NR_ALL &&
              NR_BODY == QLFI_NR_BODY && NO_UNRECOGNISED == QLFI_NO_UNRECOGNISED);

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
