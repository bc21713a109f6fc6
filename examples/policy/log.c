/*
 * Sends log lines either to syslog or to standard error, as the static target chosen in
 * policy_log_open decides. The program's own lines are formatted in policy_log, while the
 * library's arrive ready-made through policy_log_line, the callback registered at opening. The
 * settings are plain statics read without a lock, so they are to be set before other threads log.
 */
#define _DEFAULT_SOURCE /* LOG_PERROR */

#include "log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <vantle/vantle.h>

static enum policy_log_target target = POLICY_LOG_SYSLOG;
static const char *ident = "";
static int syslog_facility = LOG_MAIL;

static const struct {
    const char *name;
    enum policy_log_target target;
} targets[] = {
    {"syslog", POLICY_LOG_SYSLOG},
    {"stderr", POLICY_LOG_STDERR},
};

int policy_log_target_of(const char *name, enum policy_log_target *out) {
    size_t i;
    for (i = 0; i < sizeof targets / sizeof targets[0]; i++) {
        if (strcmp(targets[i].name, name) == 0) {
            *out = targets[i].target;
            return 0;
        }
    }
    return -1;
}

void policy_log_open(const char *name, enum policy_log_target to, int facility) {
    /* Only the pointer is kept, and openlog may keep it too, so name must stay valid and unchanged
       for as long as lines are logged; a string literal does. */
    ident = name;
    target = to;
    syslog_facility = facility;
    if (to == POLICY_LOG_SYSLOG) openlog(name, LOG_PID | LOG_PERROR, facility);
    (void)qlfi_setlogfn(policy_log_line, NULL);
}

void policy_log_serving(int keep_copy) {
    if (target == POLICY_LOG_SYSLOG && !keep_copy) {
        closelog();
        openlog(ident, LOG_PID, syslog_facility);
    }
}

int policy_log_to_stderr(void) {
    return target == POLICY_LOG_STDERR;
}

/* One write per line, so that lines of several threads never interleave;
 * the priority in front lets a service manager's journal file it. */
static void write_stderr(int priority, const char *prefix, const char *line) {
    char buf[2048];
    int n = snprintf(buf, sizeof buf, "<%d>%s%s\n", priority, prefix, line);
    if (n < 0) return;
    /* snprintf returns the length the whole line would have had. A result of 3000 is cut to 2048,
       and the terminating NUL in buf[2047] becomes the newline; write goes by length and needs no
       NUL. */
    if ((size_t)n >= sizeof buf) {
        n = (int)sizeof buf;
        buf[n - 1] = '\n';
    }
    (void)!write(STDERR_FILENO, buf, (size_t)n);
}

void policy_log(int priority, const char *fmt, ...) {
    char line[1536];
    va_list ap;
    va_start(ap, fmt);
    (void)vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (target == POLICY_LOG_STDERR) {
        char prefix[64];
        snprintf(prefix, sizeof prefix, "%s: ", ident);
        write_stderr(priority, prefix, line);
    } else {
        syslog(priority, "%s", line);
    }
}

void policy_log_line(int priority, const char *line, void *arg) {
    (void)arg;
    /* The library's lines begin with the filter's name already. */
    if (target == POLICY_LOG_STDERR)
        write_stderr(priority, "", line);
    else
        syslog(priority, "%s", line);
}

char *policy_log_escape(char *dst, size_t size, const char *text) {
    size_t n = 0;
    const unsigned char *p;
    if (size == 0) return dst;
    for (p = (const unsigned char *)(text != NULL ? text : ""); *p != '\0'; p++) {
        if (*p < 0x20 || *p == 0x7f) {
            /* An escape takes four characters and the NUL one more: with size 8 a first escape
               fits, but a second at n = 4 stops the copy instead of being cut in half. */
            if (n + 4 >= size) break;
            snprintf(dst + n, size - n, "\\x%02x", *p);
            n += 4;
        } else {
            if (n + 1 >= size) break;
            dst[n++] = (char)*p;
        }
    }
    dst[n] = '\0';
    return dst;
}
