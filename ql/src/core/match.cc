// Shell-style pattern match. The classic two-pointer walk: remember the last
// '*' and the text position it was tried at; on a mismatch let that star eat
// one more byte. No recursion, so hostile patterns cannot exhaust the stack,
// and the work is bounded by len(text) * len(pattern).
#include <string_view>

#include <ql/ql.h>

namespace {

// Matches one byte against the bracket expression starting at p (just after
// '['). Returns the position after the closing ']', or npos when the bracket
// is not closed (the '[' is then taken literally).
size_t match_bracket(std::string_view pat, size_t p, unsigned char c, bool &matched) {
    bool negate = false;
    if (p < pat.size() && (pat[p] == '!' || pat[p] == '^')) {
        negate = true;
        ++p;
    }
    bool found = false;
    bool first = true;
    while (p < pat.size() && (pat[p] != ']' || first)) {
        first = false;
        unsigned char lo = static_cast<unsigned char>(pat[p]);
        if (lo == '\\' && p + 1 < pat.size()) lo = static_cast<unsigned char>(pat[++p]);
        ++p;
        unsigned char hi = lo;
        if (p + 1 < pat.size() && pat[p] == '-' && pat[p + 1] != ']') {
            hi = static_cast<unsigned char>(pat[p + 1]);
            p += 2;
            if (hi == '\\' && p < pat.size()) hi = static_cast<unsigned char>(pat[p++]);
        }
        if (lo <= c && c <= hi) found = true;
    }
    if (p >= pat.size()) return std::string_view::npos;
    matched = found != negate;
    return p + 1;
}

// Tries to match one pattern element at p against byte c. Returns the
// position after the element, or npos on a mismatch.
size_t match_one(std::string_view pat, size_t p, unsigned char c) {
    char pc = pat[p];
    if (pc == '?') return p + 1;
    if (pc == '[') {
        bool matched = false;
        size_t next = match_bracket(pat, p + 1, c, matched);
        if (next != std::string_view::npos) return matched ? next : std::string_view::npos;
        return c == '[' ? p + 1 : std::string_view::npos;
    }
    if (pc == '\\' && p + 1 < pat.size()) {
        return static_cast<unsigned char>(pat[p + 1]) == c ? p + 2 : std::string_view::npos;
    }
    return static_cast<unsigned char>(pc) == c ? p + 1 : std::string_view::npos;
}

}  // namespace

int ql_match(const char *text_in, const char *pattern_in) {
    if (text_in == nullptr || pattern_in == nullptr) return 0;
    std::string_view text = text_in;
    std::string_view pat = pattern_in;
    constexpr size_t none = std::string_view::npos;
    size_t t = 0, p = 0;
    size_t star = none, star_text = 0;
    while (t < text.size()) {
        if (p < pat.size() && pat[p] == '*') {
            star = ++p;
            star_text = t;
            continue;
        }
        size_t next = p < pat.size() ? match_one(pat, p, static_cast<unsigned char>(text[t])) : none;
        if (next != none) {
            p = next;
            ++t;
        } else if (star != none) {
            p = star;
            t = ++star_text;
        } else {
            return 0;
        }
    }
    while (p < pat.size() && pat[p] == '*') ++p;
    return p == pat.size() ? 1 : 0;
}
