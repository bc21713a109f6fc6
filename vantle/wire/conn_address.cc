/*
 * Parses the text that names a socket into a family plus either a path or a host and port. The
 * part before the first colon picks the family; text with no colon, or starting with a slash, is
 * taken whole as a local path. The helpers return NULL on success or a string literal saying what
 * is wrong, and the first error is passed straight up to the caller.
 */
#include "wire/conn_address.h"

#include <sys/un.h>

#include <algorithm>
#include <array>

namespace {
struct protocol {
    std::string_view name;
    conn_family family;
};

// Two names lead to the local family. The match is exact, so "INET" is unknown.
constexpr std::array<protocol, 4> kProtocols{{
    {"unix", conn_family::local},
    {"local", conn_family::local},
    {"inet", conn_family::inet},
    {"inet6", conn_family::inet6},
}};

// sun_path must hold the path and its terminating NUL.
constexpr size_t kMaxPath = sizeof(sockaddr_un{}.sun_path) - 1;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_service_char(char c) {
    return is_digit(c) || is_letter(c) || c == '-' || c == '_' || c == '.';
}

// A port is a number, or a service name, which begins with a letter.
const char *check_port(std::string_view port) {
    if (port.empty()) return "missing port";
    if (is_letter(port.front()))
        return std::all_of(port.begin(), port.end(), is_service_char) ? nullptr : "bad port";
    if (!std::all_of(port.begin(), port.end(), is_digit)) return "bad port";
    // Leading zeros are harmless, but a long run of digits must not overflow.
    size_t first = port.find_first_not_of('0');
    // At most five digits remain after the zeros, so value cannot exceed 99999 and the range check
    // below settles the rest. "00025" becomes 25, while "000" has no other digit and is refused.
    if (first == std::string_view::npos || port.size() - first > 5) return "bad port";
    unsigned value = 0;
    for (char c : port.substr(first)) value = value * 10 + static_cast<unsigned>(c - '0');
    return value >= 1 && value <= 65535 ? nullptr : "bad port";
}

// Strips the brackets around a host; a lone bracket is an error, and so is
// one inside an IPv4 host.
const char *unbracket(std::string_view host, conn_family family, std::string_view *out) {
    bool open = !host.empty() && host.front() == '[';
    bool close = !host.empty() && host.back() == ']';
    if (open != close) return "bad host";
    // A lone "[" was refused above because it opens without closing, so at least two characters
    // are here. "[]" leaves nothing and ends as a missing host.
    if (open) host = host.substr(1, host.size() - 2);
    if (family == conn_family::inet && host.find_first_of("[]") != host.npos) return "bad host";
    if (host.empty()) return "missing host";
    *out = host;
    return nullptr;
}

const char *parse_local(std::string_view path, conn_spec *out) {
    if (path.empty()) return "missing path";
    // With the 108-byte sun_path of Linux, 107 characters is the longest path accepted.
    if (path.size() > kMaxPath) return "path too long";
    out->family = conn_family::local;
    out->path.assign(path);
    return nullptr;
}

const char *parse_inet(std::string_view rest, conn_family family, conn_spec *out) {
    std::string_view host, port;
    if (size_t at = rest.find('@'); at != rest.npos) {
        port = rest.substr(0, at);
        if (const char *err = unbracket(rest.substr(at + 1), family, &host)) return err;
    } else if (!rest.empty() && rest.front() == '[') {
        size_t close = rest.find(']');
        if (close == rest.npos) return "bad host";
        if (close + 1 >= rest.size() || rest[close + 1] != ':') return "missing port";
        if (const char *err = unbracket(rest.substr(0, close + 1), family, &host)) return err;
        // For "[::1]:25" the bracket closes at 4, the colon is at 5 and the port starts at 6.
        port = rest.substr(close + 2);
    } else if (size_t colon = rest.find(':'); family == conn_family::inet && colon != rest.npos) {
        // Splitting at a bare colon is for inet only, since an IPv6 host has colons of its own.
        // Unbracketed "::1:25" under inet6 falls to the last branch and fails as a port.
        if (const char *err = unbracket(rest.substr(0, colon), family, &host)) return err;
        port = rest.substr(colon + 1);
    } else {
        port = rest;  // every local address
    }
    // The last check before out is written, so a failed parse leaves it unchanged.
    if (const char *err = check_port(port)) return err;
    out->family = family;
    out->host.assign(host);
    out->port.assign(port);
    return nullptr;
}
}  // namespace

const char *va_parse_connspec(std::string_view text, conn_spec *out) {
    if (text.empty()) return "empty specification";
    size_t colon = text.find(':');
    // An absolute path may itself contain a colon.
    if (colon == text.npos || text.front() == '/') return parse_local(text, out);
    std::string_view name = text.substr(0, colon);
    auto proto = std::find_if(kProtocols.begin(), kProtocols.end(),
                              [name](const protocol &p) { return p.name == name; });
    if (proto == kProtocols.end()) return "unknown protocol";
    std::string_view rest = text.substr(colon + 1);
    if (proto->family == conn_family::local) return parse_local(rest, out);
    return parse_inet(rest, proto->family, out);
}
