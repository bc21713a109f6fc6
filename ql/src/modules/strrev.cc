// Comparison of strings from their ends, which orders them by their endings:
// a string sorts before every longer string that ends with it.
#include <cstdint>
#include <cstring>

#include <ql/ql.h>

namespace {
struct Exact {
    static unsigned char fold(unsigned char c) { return c; }
};
struct Folded {
    static unsigned char fold(unsigned char c) { return charmap[c]; }
};

template <typename Fold>
int compare_from_end(const char *s1, const char *s2) {
    // Strings handed to these comparisons stay below 2^31 bytes.
    auto i = static_cast<int32_t>(strlen(s1)) - 1;
    auto j = static_cast<int32_t>(strlen(s2)) - 1;
    const auto *a = reinterpret_cast<const unsigned char *>(s1);
    const auto *b = reinterpret_cast<const unsigned char *>(s2);
    while (i >= 0 && j >= 0 && Fold::fold(a[i]) == Fold::fold(b[j])) {
        --i;
        --j;
    }
    if (i < 0) return j < 0 ? 0 : -1;
    if (j < 0) return 1;
    return static_cast<int>(Fold::fold(a[i])) - static_cast<int>(Fold::fold(b[j]));
}
}  // namespace

int ql_strrevcmp(const char *s1, const char *s2) {
    return compare_from_end<Exact>(s1, s2);
}

int ql_strrevcasecmp(const char *s1, const char *s2) {
    return compare_from_end<Folded>(s1, s2);
}
