// The command handlers, one per row of the command table. Internal to the
// engine; the transport and the filter-side calls go through
// internal/context.h instead.
#ifndef VANTLE_ENGINE_HANDLERS_H
#define VANTLE_ENGINE_HANDLERS_H

#include "engine/common.h"
#include "internal/context.h"

// One handler per row of the command table. Each takes the command's
// arguments and returns a result code (R_* of either header).
using cmd_handler = int (*)(cmd_args *args);

int st_abortfct(cmd_args *args);
int st_macros(cmd_args *args);
int st_bodychunk(cmd_args *args);
int st_connectinfo(cmd_args *args);
int st_bodyend(cmd_args *args);
int st_helo(cmd_args *args);
int st_header(cmd_args *args);
int st_sender(cmd_args *args);
int st_optionneg(cmd_args *args);
int st_eoh(cmd_args *args);
int st_quit(cmd_args *args);
int st_data(cmd_args *args);
int st_rcpt(cmd_args *args);
int st_unknown(cmd_args *args);

#endif
