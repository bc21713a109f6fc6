#include "internal/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {
std::atomic<va_log_sink> log_sink{nullptr};
}

void va_log(int priority, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    if (va_log_sink sink = log_sink.load(std::memory_order_acquire)) {
        char line[1024];
        vsnprintf(line, sizeof line, fmt, ap);
        sink(priority, line);
    } else {
        vsyslog(priority, fmt, ap);
    }
    va_end(ap);
}

void va_log_set_sink(va_log_sink sink) {
    log_sink.store(sink, std::memory_order_release);
}
