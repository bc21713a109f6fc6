#include "internal/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "internal/alloc.h"

namespace {
std::atomic<va_log_sink> log_sink{nullptr};

// The program's own destination (qlfi_setlogfn). Both are written before
// qlfi_main starts any thread, the argument first, and read fn first.
std::atomic<va_log_fn> log_fn{nullptr};
std::atomic<void *> log_arg{nullptr};

// The last error line logged on each thread. Set-up calls log on the
// caller's own thread, so a program that has no syslog can still say why its
// set-up failed (qlfi_lasterror).
thread_local std::string last_error;

void remember_error(int priority, const char *line) noexcept {
    if (priority > LOG_ERR) return;
    try {
        last_error.assign(line);
    } catch (const std::bad_alloc &) {
        // Short of memory the line still goes out; only its copy is lost.
        last_error.clear();
    }
}

// Formats the whole line, however long, as syslog would get it; a line that
// cannot be allocated is passed on cut to the stack buffer.
template <typename Deliver>
void format_line(const char *fmt, va_list ap, Deliver deliver) {
    char line[1024];
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    if (n >= 0 && static_cast<size_t>(n) >= sizeof line) {
        if (char *big = static_cast<char *>(va_malloc(static_cast<size_t>(n) + 1))) {
            vsnprintf(big, static_cast<size_t>(n) + 1, fmt, again);
            deliver(big);
            std::free(big);
            va_end(again);
            return;
        }
    }
    va_end(again);
    deliver(n < 0 ? fmt : line);
}
}  // namespace

void va_log(int priority, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_log_sink sink = log_sink.load(std::memory_order_acquire);
    va_log_fn fn = log_fn.load(std::memory_order_acquire);
    void *arg = log_arg.load(std::memory_order_acquire);
    format_line(fmt, ap, [&](const char *line) {
        remember_error(priority, line);
        if (sink) {
            sink(priority, line);
        } else if (fn) {
            fn(priority, line, arg);
        } else {
            syslog(priority, "%s", line);
        }
    });
    va_end(ap);
}

void va_log_set_sink(va_log_sink sink) {
    log_sink.store(sink, std::memory_order_release);
}

void va_log_set_fn(va_log_fn fn, void *arg) {
    log_arg.store(arg, std::memory_order_release);
    log_fn.store(fn, std::memory_order_release);
}

const char *va_log_last_error() noexcept {
    return last_error.c_str();
}
