// What a filter may put into the texts it hands to the mail server. Every
// text travels as a NUL-ended string, and the server copies most of them into
// SMTP replies or message headers, so a stray line break would let a filter
// forge protocol lines: the rules below close that door.
#ifndef VANTLE_API_TEXT_RULES_H
#define VANTLE_API_TEXT_RULES_H

#include <string_view>

namespace va_api {

constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// NULL and "" both count as "not given".
constexpr bool given(const char *s) {
    return s != nullptr && *s != '\0';
}

constexpr bool no_line_break(std::string_view s) {
    return s.find_first_of("\r\n") == std::string_view::npos;
}

// A reply code: three digits, the first 4 (temporary) or 5 (permanent).
constexpr bool valid_rcode(std::string_view s) {
    return s.size() == 3 && (s[0] == '4' || s[0] == '5') && is_digit(s[1]) && is_digit(s[2]);
}

// An enhanced status code "class.subject.detail" whose class repeats the
// reply code's first digit; subject and detail are 1 to 3 digits.
constexpr bool valid_xcode(std::string_view s, char reply_class) {
    if (s.size() < 5 || s[0] != reply_class || s[1] != '.') return false;
    size_t pos = 2;
    for (int field = 0; field < 2; ++field) {
        size_t digits = 0;
        while (pos < s.size() && is_digit(s[pos])) {
            ++pos;
            ++digits;
        }
        if (digits < 1 || digits > 3) return false;
        if (field == 0) {
            if (pos >= s.size() || s[pos] != '.') return false;
            ++pos;
        }
    }
    return pos == s.size();
}

// A header field name: printable ASCII without ':' and without white space.
constexpr bool valid_header_name(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if (u < 33 || u > 126 || c == ':') return false;
    }
    return true;
}

// A header value may be folded (LF followed by a space or a tab, as mail
// servers hand values over) but holds no CR, no bare LF and no trailing
// line break, each of which would end the header early.
constexpr bool valid_header_value(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') return false;
        if (s[i] == '\n' && (i + 1 == s.size() || (s[i + 1] != ' ' && s[i + 1] != '\t'))) return false;
    }
    return true;
}

}  // namespace va_api

#endif
