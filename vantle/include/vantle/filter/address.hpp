// <vantle/filter.hpp>, part of: the client's address as on_connect gets it.
// Include <vantle/filter.hpp>, not this file.
#ifndef VANTLE_FILTER_ADDRESS_HPP
#define VANTLE_FILTER_ADDRESS_HPP

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace vantle {

// What kind of address the mail server reported for its client.
enum class family {
    none,   // no address: the mail server knows none (a local client)
    inet,   // IPv4
    inet6,  // IPv6 (an IPv4-mapped address stays IPv6: ::ffff:a.b.c.d)
    local,  // a Unix-domain socket path
};

// A copy of the client's address, valid as long as the object: a filter may
// keep it past on_connect.
class address {
  public:
    address() noexcept = default;
    // Copies *sa; a null pointer or an address family the library never
    // passes gives family::none.
    explicit address(const sockaddr *sa) noexcept {
        if (sa == nullptr) return;
        switch (sa->sa_family) {
            case AF_INET:
                std::memcpy(&storage_, sa, sizeof(sockaddr_in));
                break;
            case AF_INET6:
                std::memcpy(&storage_, sa, sizeof(sockaddr_in6));
                break;
            case AF_UNIX:
                std::memcpy(&storage_, sa, sizeof(sockaddr_un));
                break;
            default:
                break;
        }
    }

    [[nodiscard]] vantle::family family() const noexcept {
        switch (storage_.ss_family) {
            case AF_INET:
                return vantle::family::inet;
            case AF_INET6:
                return vantle::family::inet6;
            case AF_UNIX:
                return vantle::family::local;
            default:
                return vantle::family::none;
        }
    }

    // "192.0.2.7", "2001:db8::7", the socket path, or "" for none.
    [[nodiscard]] std::string text() const {
        char buf[INET6_ADDRSTRLEN] = "";
        switch (family()) {
            case vantle::family::inet:
                return inet_ntop(AF_INET, &in4().sin_addr, buf, sizeof buf) ? buf : "";
            case vantle::family::inet6:
                return inet_ntop(AF_INET6, &in6().sin6_addr, buf, sizeof buf) ? buf : "";
            case vantle::family::local: {
                const auto &un = reinterpret_cast<const sockaddr_un &>(storage_);
                return std::string(un.sun_path, strnlen(un.sun_path, sizeof un.sun_path));
            }
            case vantle::family::none:
                break;
        }
        return "";
    }

    // The client's port in host byte order; 0 when the mail server sent
    // none, and for local and no address.
    [[nodiscard]] uint16_t port() const noexcept {
        switch (family()) {
            case vantle::family::inet:
                return ntohs(in4().sin_port);
            case vantle::family::inet6:
                return ntohs(in6().sin6_port);
            default:
                return 0;
        }
    }

    // 127.0.0.0/8, ::1, or an IPv4-mapped 127.x.y.z. A local or missing
    // address is not loopback: test family() for those.
    [[nodiscard]] bool is_loopback() const noexcept {
        constexpr uint32_t kLoopbackNet = 0x7f000000, kNetMask = 0xff000000;
        switch (family()) {
            case vantle::family::inet:
                return (ntohl(in4().sin_addr.s_addr) & kNetMask) == kLoopbackNet;
            case vantle::family::inet6: {
                const in6_addr &a = in6().sin6_addr;
                if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
                return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
            }
            default:
                return false;
        }
    }

    // The address as the C interface passes it; null for family::none.
    [[nodiscard]] const sockaddr *native() const noexcept {
        return family() == vantle::family::none ? nullptr : reinterpret_cast<const sockaddr *>(&storage_);
    }

  private:
    const sockaddr_in &in4() const noexcept { return reinterpret_cast<const sockaddr_in &>(storage_); }
    const sockaddr_in6 &in6() const noexcept { return reinterpret_cast<const sockaddr_in6 &>(storage_); }

    sockaddr_storage storage_{};
};

}  // namespace vantle

#endif
