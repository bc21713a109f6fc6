#include "pattern.h"

#include <fnmatch.h>

#include <cctype>
#include <cstdio>
#include <optional>

#include "events.h"

namespace drive {

namespace {

constexpr std::string_view kSpecial = "*?[";

std::string_view unquote(std::string_view p) {
    if (p.size() >= 2 && (p.front() == '"' || p.front() == '\'') && p.back() == p.front())
        return p.substr(1, p.size() - 2);
    return p;
}

std::optional<char> control_escape(char c) {
    switch (c) {
        case 'r':
            return '\r';
        case 'n':
            return '\n';
        case 't':
            return '\t';
        default:
            return std::nullopt;
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// \r, \n and \t become their bytes; every other backslash is left for
// fnmatch, where it makes the next character stand for itself.
std::string unescape_glob(std::string_view p) {
    std::string out;
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '\\' && i + 1 < p.size()) {
            if (auto c = control_escape(p[i + 1])) {
                out.push_back(*c);
            } else {
                out.push_back(p[i]);
                out.push_back(p[i + 1]);
            }
            ++i;
            continue;
        }
        out.push_back(p[i]);
    }
    return out;
}

// \r, \n, \t, \xNN and \\ become their bytes; any other backslash is itself.
std::string unescape_literal(std::string_view p) {
    std::string out;
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] != '\\' || i + 1 == p.size()) {
            out.push_back(p[i]);
            continue;
        }
        char next = p[i + 1];
        if (auto c = control_escape(next)) {
            out.push_back(*c);
            ++i;
        } else if (next == '\\') {
            out.push_back('\\');
            ++i;
        } else if (next == 'x' && i + 3 < p.size() && hex_digit(p[i + 2]) >= 0 && hex_digit(p[i + 3]) >= 0) {
            out.push_back(static_cast<char>(hex_digit(p[i + 2]) * 16 + hex_digit(p[i + 3])));
            i += 3;
        } else {
            out.push_back('\\');
        }
    }
    return out;
}

bool same_char(char a, char b, bool fold) {
    if (!fold) return a == b;
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

// The bytes of text around offset `at`, escaped and quoted, "..." where cut.
std::string around(std::string_view text, size_t at) {
    constexpr size_t kBefore = 8, kWidth = 24;
    size_t from = at > kBefore ? at - kBefore : 0;
    std::string out = from > 0 ? "...\"" : "\"";
    out += printable(text.substr(from, kWidth));
    out += from + kWidth < text.size() ? "\"..." : "\"";
    return out;
}

std::string at_offset(size_t at, std::string_view expected, std::string_view actual, bool fold) {
    std::string out = "first difference at offset " + std::to_string(at);
    if (fold) out += " (case ignored)";
    if (at >= actual.size()) return out + ": the text ends there; expected " + around(expected, at);
    if (at >= expected.size()) return out + ": the text goes on: " + around(actual, at);
    return out + ": expected " + around(expected, at) + ", actual " + around(actual, at);
}

}  // namespace

Pattern Pattern::parse(std::string_view written) {
    Pattern p;
    if (written.empty()) return p;
    if (written.front() == '=') {
        p.kind_ = Kind::literal;
        p.text_ = unescape_literal(unquote(written.substr(1)));
    } else {
        p.kind_ = Kind::glob;
        p.text_ = unescape_glob(unquote(written));
    }
    return p;
}

bool Pattern::matches(std::string_view text) const {
    switch (kind_) {
        case Kind::any:
            return true;
        case Kind::literal:
            return text == text_;
        case Kind::glob:
            return fnmatch(text_.c_str(), std::string(text).c_str(), FNM_CASEFOLD) == 0;
    }
    return false;
}

std::string Pattern::shown() const {
    return std::string(kind_ == Kind::literal ? "=" : "") + "\"" + printable(text_) + "\"";
}

std::string Pattern::difference(std::string_view text) const {
    if (kind_ == Kind::literal) {
        size_t i = 0;
        while (i < text.size() && i < text_.size() && text[i] == text_[i]) ++i;
        return at_offset(i, text_, text, false);
    }
    // A shell-style pattern: walk its ordinary characters (an escaped one
    // included) along the text until one differs or a special one comes.
    size_t pi = 0, ti = 0;
    while (pi < text_.size()) {
        char c = text_[pi];
        if (kSpecial.find(c) != std::string_view::npos) break;
        if (c == '\\' && pi + 1 < text_.size()) c = text_[++pi];
        if (ti >= text.size() || !same_char(c, text[ti], true)) return at_offset(ti, text_, text, true);
        ++pi;
        ++ti;
    }
    if (pi == text_.size()) return at_offset(ti, text_, text, true);
    std::string out = "the text agrees with the pattern up to offset " + std::to_string(ti) +
                      ", where the pattern's special character '" + text_[pi] + "' begins";
    // The pattern reads like the very text it was matched against: the
    // special characters in it are what kept it from matching.
    if (text == text_) out += "; the text is the pattern itself: write =\"...\" to compare it as it is";
    return out;
}

}  // namespace drive
