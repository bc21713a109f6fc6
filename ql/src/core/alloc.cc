// Allocation that ends the process instead of failing, and the assertion stop.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <ql/ql.h>

int QlHeapGroup = 0;

namespace {
// "dir/src/debug.cc" -> "debug": the short name reads better in a one-line report.
std::string_view short_source_name(const char *file) {
    std::string_view name = file ? file : "?";
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    // Cutting at the first dot turns "a.b.cc" into "a"; a leading dot is kept, so ".cc" does not
    // become empty.
    if (auto dot = name.find('.'); dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
    return name;
}
}  // namespace

void ql_abort_at(const char *file, int line, const char *message) {
    std::string_view name = short_source_name(file);
    // The view is not terminated where it was cut, so the precision bounds the print.
    fprintf(stderr, "%.*s:%d: %s\n", static_cast<int>(name.size()), name.data(), line,
            message ? message : "");
    fflush(stderr);
    abort();
}

void *ql_malloc_tagged_x(size_t size, const char *file, int line, int group) {
    // malloc(0) may return null, which would be mistaken for exhausted memory below.
    void *p = malloc(size ? size : 1);
    if (p == nullptr) {
        char message[128];
        snprintf(message, sizeof message, "out of memory allocating %zu bytes (group %d)", size, group);
        ql_abort_at(file, line, message);
    }
    return p;
}

char *ql_strndup_x(const char *s, size_t n) {
    // strnlen reads at most n bytes, so s needs no terminator within them: "ab.3" with n 2 yields
    // "ab".
    size_t len = strnlen(s, n);
    auto *copy = static_cast<char *>(ql_malloc_tagged_x(len + 1, __FILE__, __LINE__, QlHeapGroup));
    memcpy(copy, s, len);
    copy[len] = '\0';
    return copy;
}
