// Bounded string copy and formatted print.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <ql/ql.h>

// The result is the full source length, so a value of at least size means truncation: "abcdef"
// into size 4 stores "abc" and returns 6.
size_t ql_strlcpy(char *dst, const char *src, size_t size) {
    size_t len = strlen(src);
    if (size > 0) {
        size_t n = len < size - 1 ? len : size - 1;
        memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return len;
}

int ql_snprintf(char *buf, size_t size, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}
