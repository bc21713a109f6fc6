// Every log line of the library goes through va_log, so that tests can see
// the exact texts and priorities without a syslog daemon.
#ifndef VANTLE_INTERNAL_LOG_H
#define VANTLE_INTERNAL_LOG_H

#include <syslog.h>

using va_log_sink = void (*)(int priority, const char *line);
using va_log_fn = void (*)(int priority, const char *line, void *arg);

void va_log(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Replaces the syslog destination (nullptr restores syslog). Tests only;
// ahead of the program's own function while set.
void va_log_set_sink(va_log_sink sink);
// The program's own destination (qlfi_setlogfn); nullptr restores syslog.
void va_log_set_fn(va_log_fn fn, void *arg);
// The last LOG_ERR line logged on the calling thread, "" when none.
const char *va_log_last_error() noexcept;

#endif
