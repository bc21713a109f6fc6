/*
 * Asks getaddrinfo for TCP stream addresses of one family and copies the first usable result into
 * the caller's bind_address. The result list lives only within the call, and *out is written only
 * on success.
 */
#include "transport/resolve.h"

#include <netdb.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {
struct addrinfo_free {
    void operator()(addrinfo *ai) const { freeaddrinfo(ai); }
};
using addrinfo_ptr = std::unique_ptr<addrinfo, addrinfo_free>;
}  // namespace

bool va_resolve(const conn_spec &spec, bind_address *out, std::string *why) {
    addrinfo hints{};
    hints.ai_family = spec.family == conn_family::inet6 ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // Without a host the wildcard address; a numeric port needs no lookup.
    hints.ai_flags = AI_PASSIVE;
    // Port "8890" sets the flag; "smtp" leaves it off, so the name is looked up as a service.
    if (std::all_of(spec.port.begin(), spec.port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        hints.ai_flags |= AI_NUMERICSERV;
    addrinfo *found = nullptr;
    int rc = getaddrinfo(spec.host.empty() ? nullptr : spec.host.c_str(), spec.port.c_str(), &hints, &found);
    // Frees the list on each return path; unique_ptr skips the deleter for a null pointer.
    addrinfo_ptr owner(found);
    if (rc != 0) {
        *why = gai_strerror(rc);
        return false;
    }
    for (const addrinfo *ai = found; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != hints.ai_family || ai->ai_addrlen > sizeof out->addr) continue;
        memcpy(&out->addr, ai->ai_addr, ai->ai_addrlen);
        out->len = ai->ai_addrlen;
        return true;
    }
    *why = "no address of the wanted family";
    return false;
}
