// Fuzz target: ql_match. The input is a text, a NUL, and a pattern. The
// result is compared with a second implementation of the documented pattern
// language (the pattern is first cut into one-byte elements and stars, then
// matched by dynamic programming); besides, a text must match itself with
// every special byte escaped, and must match "*". Long inputs only check
// that ql_match ends (its work is bounded by the product of the lengths).
#include <bitset>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <ql/ql.h>

namespace {

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "fuzz check failed: %s\n", what);
    abort();
}

// One pattern element: a star, or a set of the bytes it matches.
struct element {
    bool star = false;
    std::bitset<256> bytes;
};

std::bitset<256> single(unsigned char c) {
    std::bitset<256> b;
    b.set(c);
    return b;
}

// Parses the bracket expression whose '[' is at pat[open]; false when it is
// not closed. *end is the position after the ']'.
bool bracket(const std::string &pat, size_t open, std::bitset<256> *set, size_t *end) {
    size_t p = open + 1;
    bool negate = p < pat.size() && (pat[p] == '!' || pat[p] == '^');
    if (negate) ++p;
    std::bitset<256> members;
    bool first = true;
    for (;;) {
        if (p >= pat.size()) return false;
        if (pat[p] == ']' && !first) break;
        first = false;
        auto byte_at = [&](size_t &q) {
            // "\c" is c, also inside brackets; a backslash at the end is itself.
            if (pat[q] == '\\' && q + 1 < pat.size()) ++q;
            return static_cast<unsigned char>(pat[q++]);
        };
        unsigned char lo = byte_at(p);
        unsigned char hi = lo;
        if (p + 1 < pat.size() && pat[p] == '-' && pat[p + 1] != ']') {
            ++p;
            hi = byte_at(p);
        }
        for (unsigned c = lo; c <= hi; ++c) members.set(c);
    }
    *set = negate ? ~members : members;
    *end = p + 1;
    return true;
}

std::vector<element> compile(const std::string &pat) {
    std::vector<element> out;
    for (size_t p = 0; p < pat.size();) {
        element e;
        char c = pat[p];
        if (c == '*') {
            e.star = true;
            ++p;
        } else if (c == '?') {
            e.bytes.set();
            ++p;
        } else if (c == '[') {
            size_t end = 0;
            if (bracket(pat, p, &e.bytes, &end)) {
                p = end;
            } else {
                e.bytes = single('[');  // an unclosed '[' is itself
                ++p;
            }
        } else if (c == '\\' && p + 1 < pat.size()) {
            e.bytes = single(static_cast<unsigned char>(pat[p + 1]));
            p += 2;
        } else {
            e.bytes = single(static_cast<unsigned char>(c));
            ++p;
        }
        out.push_back(e);
    }
    return out;
}

bool reference(const std::string &text, const std::string &pat) {
    std::vector<element> els = compile(pat);
    // ok[j]: the first i bytes of text match the first j elements.
    std::vector<char> ok(els.size() + 1, 0), next(els.size() + 1, 0);
    ok[0] = 1;
    for (size_t j = 0; j < els.size() && els[j].star; ++j) ok[j + 1] = 1;
    for (unsigned char c : text) {
        next.assign(els.size() + 1, 0);
        for (size_t j = 0; j < els.size(); ++j) {
            if (els[j].star)
                next[j + 1] = next[j + 1] || ok[j + 1] || next[j];
            else
                next[j + 1] = ok[j] && els[j].bytes.test(c);
        }
        ok.swap(next);
    }
    return ok[els.size()] != 0;
}

std::string escaped(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '*' || c == '?' || c == '[' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string in(reinterpret_cast<const char *>(data), size);
    size_t cut = in.find('\0');
    std::string text = in.substr(0, cut);
    std::string pat = cut == std::string::npos ? std::string() : in.substr(cut + 1);
    pat.resize(pat.find('\0') == std::string::npos ? pat.size() : pat.find('\0'));

    int got = ql_match(text.c_str(), pat.c_str());
    if (text.size() <= 512 && pat.size() <= 512 && (got != 0) != reference(text, pat))
        fail("ql_match differs from the reference");
    if (ql_match(text.c_str(), escaped(text).c_str()) == 0) fail("text does not match itself escaped");
    if (ql_match(text.c_str(), "*") == 0) fail("text does not match *");
    return 0;
}
