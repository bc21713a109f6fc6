#include "internal/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include <ql_internal/owners.h>

#include "internal/alloc.h"

namespace {
std::atomic<va_log_sink> log_sink{nullptr};

// The program's own destination (qlfi_setlogfn): the function and its
// argument change together, so a line never goes to one with the other's
// argument. Constant-initialised and never destroyed, since a connection
// thread may log while the process exits.
struct route {
    va_log_fn fn = nullptr;
    void *arg = nullptr;
};
constinit std::mutex route_mutex;
route log_route;

route current_route() {
    std::lock_guard<std::mutex> lock(route_mutex);
    return log_route;
}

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

// Bytes below 0x20 and DEL are written as \xHH: a line break, a carriage
// return or a terminal escape in a peer's text stays visible and inert.
// Backslashes and bytes of 0x80 and above pass unchanged.
bool needs_escape(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}
constexpr size_t kEscapeLength = 4;  // \xHH

// The size of the escaped line with its NUL, or 0 when nothing needs escaping.
size_t escaped_size(const char *line) {
    size_t plain = 0, escapes = 0;
    for (const char *p = line; *p != '\0'; ++p)
        ++(needs_escape(static_cast<unsigned char>(*p)) ? escapes : plain);
    return escapes == 0 ? 0 : plain + escapes * kEscapeLength + 1;
}

// Writes the escaped line into out (room >= 1 bytes), cut before the first
// character whose escape would not fit, and always ended by a NUL.
void escape_into(const char *line, char *out, size_t room) {
    static constexpr char kHex[] = "0123456789abcdef";
    size_t at = 0;
    for (const char *p = line; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        size_t width = needs_escape(c) ? kEscapeLength : 1;
        if (at + width >= room) break;
        if (width == 1) {
            out[at++] = static_cast<char>(c);
        } else {
            out[at++] = '\\';
            out[at++] = 'x';
            out[at++] = kHex[c >> 4];
            out[at++] = kHex[c & 0xf];
        }
    }
    out[at] = '\0';
}

// Hands `line` on with its control characters escaped, so that text a peer
// chose (a host name holding a line break, say) can never start a line of its
// own. A line that needs no escape goes out as it is; one whose escaped form
// cannot be allocated goes out cut, never unescaped.
template <typename Deliver>
void deliver_escaped(const char *line, Deliver deliver) {
    size_t need = escaped_size(line);
    if (need == 0) {
        deliver(line);
        return;
    }
    char small[1024];
    char *out = small;
    size_t room = sizeof small;
    ql::MallocPtr<char> big;
    if (need > sizeof small) {
        big.reset(static_cast<char *>(va_malloc(need)));
        if (big) {
            out = big.get();
            room = need;
        }
    }
    escape_into(line, out, room);
    deliver(out);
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
        ql::MallocPtr<char> big(static_cast<char *>(va_malloc(static_cast<size_t>(n) + 1)));
        if (big) {
            vsnprintf(big.get(), static_cast<size_t>(n) + 1, fmt, again);
            deliver_escaped(big.get(), deliver);
            va_end(again);
            return;
        }
    }
    va_end(again);
    deliver_escaped(n < 0 ? fmt : line, deliver);
}
}  // namespace

void va_log(int priority, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_log_sink sink = log_sink.load(std::memory_order_acquire);
    route to = current_route();
    format_line(fmt, ap, [&](const char *line) {
        remember_error(priority, line);
        if (sink) {
            sink(priority, line);
        } else if (to.fn) {
            to.fn(priority, line, to.arg);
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
    std::lock_guard<std::mutex> lock(route_mutex);
    log_route = route{fn, arg};
}

const char *va_log_last_error() noexcept {
    return last_error.c_str();
}
