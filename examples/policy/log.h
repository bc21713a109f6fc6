/* Where vantle-policy's lines go: syslog (the default) or standard error. */
#ifndef POLICY_LOG_H
#define POLICY_LOG_H

#include <stddef.h>

enum policy_log_target { POLICY_LOG_SYSLOG, POLICY_LOG_STDERR };

/* Looks up a -L value ("syslog", "stderr"); 0, or -1 for another name. */
int policy_log_target_of(const char *name, enum policy_log_target *out);

/* Starts logging as name to target. With syslog, every line is also copied
 * to standard error until policy_log_serving, so that a filter that cannot
 * start tells whoever started it. Routes the library's lines here too. */
void policy_log_open(const char *name, enum policy_log_target target, int facility);

/* Start-up is over: with syslog, stop copying to standard error unless
 * keep_copy (-f). */
void policy_log_serving(int keep_copy);

/* 1 when lines go to standard error (so a daemon keeps it open). */
int policy_log_to_stderr(void);

void policy_log(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* The library's lines (qlfi_setlogfn): the same destination. */
void policy_log_line(int priority, const char *line, void *arg);

/* Copies text a peer sent into dst for a log line, each control character
 * as \xHH, so that a peer cannot start a line of its own; cut to size at a
 * whole character. Returns dst. */
char *policy_log_escape(char *dst, size_t size, const char *text);

#endif
