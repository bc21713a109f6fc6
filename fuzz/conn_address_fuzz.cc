// Fuzz target: the parser of connection specifications. Whatever it accepts
// must be a usable socket description (a local path that fits a socket
// address, a port of 1 to 65535 or a service name, an inet host without
// brackets), and must read back the same when written out again in the
// canonical spelling; whatever it refuses gets a reason.
#include <sys/un.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wire/conn_address.h"

namespace {

[[noreturn]] void fail(const char *what, std::string_view text) {
    fprintf(stderr, "fuzz check failed: %s for \"%.*s\"\n", what, static_cast<int>(text.size()), text.data());
    abort();
}

bool digit(char c) {
    return c >= '0' && c <= '9';
}

bool letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool port_ok(std::string_view port) {
    if (port.empty()) return false;
    if (letter(port[0])) {
        for (char c : port)
            if (!digit(c) && !letter(c) && c != '-' && c != '_' && c != '.') return false;
        return true;
    }
    unsigned long value = 0;
    for (char c : port) {
        if (!digit(c)) return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) return false;
    }
    return value >= 1;
}

std::string canonical(const conn_spec &s) {
    switch (s.family) {
        case conn_family::local:
            return "unix:" + s.path;
        case conn_family::inet:
            return "inet:" + s.port + (s.host.empty() ? "" : "@" + s.host);
        case conn_family::inet6:
            return "inet6:" + s.port + (s.host.empty() ? "" : "@[" + s.host + "]");
    }
    return {};
}

bool same(const conn_spec &a, const conn_spec &b) {
    return a.family == b.family && a.path == b.path && a.host == b.host && a.port == b.port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The text reaches the parser as a C string.
    std::string_view text(reinterpret_cast<const char *>(data), size);
    text = text.substr(0, text.find('\0'));
    conn_spec spec;
    const char *err = va_parse_connspec(text, &spec);
    if (err != nullptr) {
        if (*err == '\0') fail("refused without a reason", text);
        return 0;
    }
    if (spec.family == conn_family::local) {
        if (spec.path.empty() || spec.path.size() >= sizeof(sockaddr_un{}.sun_path))
            fail("local path that does not fit a socket address", text);
        // The text is the path itself, or what follows a local prefix.
        if (text != spec.path && text != "unix:" + spec.path && text != "local:" + spec.path)
            fail("local path is not the text after the prefix", text);
    } else {
        if (!port_ok(spec.port)) fail("accepted a bad port", text);
        if (spec.family == conn_family::inet && spec.host.find_first_of("[]") != std::string::npos)
            fail("inet host with brackets", text);
        std::string_view prefix = spec.family == conn_family::inet ? "inet:" : "inet6:";
        if (text.substr(0, prefix.size()) != prefix) fail("inet specification without its prefix", text);
    }
    conn_spec again;
    std::string written = canonical(spec);
    if (va_parse_connspec(written, &again) != nullptr || !same(spec, again))
        fail("does not read back the same when written out", text);
    return 0;
}
