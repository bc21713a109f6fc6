// The connection specification: parsing (pure) and name resolution.
#include "wire/conn_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "transport/resolve.h"

namespace {

// One row of the parser table. path_or_host is compared with spec.path for the local family and
// with spec.host for the others. When error is set, only the message is compared, so the family
// and the empty strings in such a row are mere fillers.
struct ParseCase {
    const char *text;
    const char *error;  // nullptr: accepted as below
    conn_family family;
    const char *path_or_host;
    const char *port;
};

// A Linux sun_path holds 108 bytes including the terminating NUL, so 107 characters is the longest
// path that fits and 108 is the first that does not.
const std::string kLongest(107, 'p');
const std::string kTooLong(108, 'p');

TEST(ConnSpec, ParsesEveryFormAndRefusesTheRest) {
    // The rows pin the edges of each form. Ports 1 and 65535 pass while 0 and 65536 do not, and
    // "00025" stays as written because the port is kept as text. An IPv6 address in front of the
    // port needs brackets: "[::1]:8890" passes and "::1:8890" is a bad port, yet after an @ both
    // "::1" and "[::1]" are taken. A colon does not by itself make a protocol prefix:
    // "/run/odd:name.sock" is still a path.
    const ParseCase cases[] = {
        {"unix:/run/f.sock", nullptr, conn_family::local, "/run/f.sock", ""},
        {"local:rel/f.sock", nullptr, conn_family::local, "rel/f.sock", ""},
        {"/run/bare.sock", nullptr, conn_family::local, "/run/bare.sock", ""},
        {"bare.sock", nullptr, conn_family::local, "bare.sock", ""},
        {"/run/odd:name.sock", nullptr, conn_family::local, "/run/odd:name.sock", ""},
        {"unix:", "missing path", conn_family::local, "", ""},
        {"", "empty specification", conn_family::local, "", ""},
        {"inet:8890", nullptr, conn_family::inet, "", "8890"},
        {"inet:127.0.0.1:8890", nullptr, conn_family::inet, "127.0.0.1", "8890"},
        {"inet:8890@localhost", nullptr, conn_family::inet, "localhost", "8890"},
        {"inet:smtp@10.1.2.3", nullptr, conn_family::inet, "10.1.2.3", "smtp"},
        {"inet:1", nullptr, conn_family::inet, "", "1"},
        {"inet:65535", nullptr, conn_family::inet, "", "65535"},
        {"inet:00025", nullptr, conn_family::inet, "", "00025"},
        {"inet:0", "bad port", conn_family::inet, "", ""},
        {"inet:65536", "bad port", conn_family::inet, "", ""},
        {"inet:99999999999999999999", "bad port", conn_family::inet, "", ""},
        {"inet:-1", "bad port", conn_family::inet, "", ""},
        {"inet:25x", "bad port", conn_family::inet, "", ""},
        {"inet:+25", "bad port", conn_family::inet, "", ""},
        {"inet:12 3", "bad port", conn_family::inet, "", ""},
        {"inet:", "missing port", conn_family::inet, "", ""},
        {"inet:host:", "missing port", conn_family::inet, "", ""},
        {"inet:@host", "missing port", conn_family::inet, "", ""},
        {"inet:25@", "missing host", conn_family::inet, "", ""},
        {"inet::25", "missing host", conn_family::inet, "", ""},
        {"inet:[127.0.0.1]:25", nullptr, conn_family::inet, "127.0.0.1", "25"},
        {"inet:25@[127.0.0.1]", nullptr, conn_family::inet, "127.0.0.1", "25"},
        {"inet:[127.0.0.1:25", "bad host", conn_family::inet, "", ""},
        {"inet:[1[2]:25", "bad host", conn_family::inet, "", ""},
        {"inet:[127.0.0.1]25", "missing port", conn_family::inet, "", ""},
        {"inet:1.2.3.4:5:6", "bad port", conn_family::inet, "", ""},
        {"inet6:8890", nullptr, conn_family::inet6, "", "8890"},
        {"inet6:[::1]:8890", nullptr, conn_family::inet6, "::1", "8890"},
        {"inet6:8890@::1", nullptr, conn_family::inet6, "::1", "8890"},
        {"inet6:8890@[::1]", nullptr, conn_family::inet6, "::1", "8890"},
        {"inet6:[fe80::1%lo]:25", nullptr, conn_family::inet6, "fe80::1%lo", "25"},
        {"inet6:::1:8890", "bad port", conn_family::inet6, "", ""},
        {"inet6:[::1]", "missing port", conn_family::inet6, "", ""},
        {"inet6:[::1]8890", "missing port", conn_family::inet6, "", ""},
        {"inet6:[::1:8890", "bad host", conn_family::inet6, "", ""},
        {"inet6:25@[::1", "bad host", conn_family::inet6, "", ""},
        {"inet6:[]:25", "missing host", conn_family::inet6, "", ""},
        {"tcp:25", "unknown protocol", conn_family::local, "", ""},
        {"INET:25", "unknown protocol", conn_family::local, "", ""},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh spec for each row keeps values parsed from an earlier row from satisfying the
        // checks of this one.
        conn_spec spec;
        const char *err = va_parse_connspec(c.text, &spec);
        if (c.error != nullptr) {
            ASSERT_NE(err, nullptr);
            EXPECT_STREQ(err, c.error);
            // After a refusal the contents of spec are left unchecked; callers get no promise
            // about them from this test.
            continue;
        }
        ASSERT_EQ(err, nullptr) << err;
        EXPECT_EQ(spec.family, c.family);
        // The port column of a local row is not compared, since a path has no port.
        if (c.family == conn_family::local) {
            EXPECT_EQ(spec.path, c.path_or_host);
        } else {
            EXPECT_EQ(spec.host, c.path_or_host);
            EXPECT_EQ(spec.port, c.port);
        }
    }
}

// The limit counts the path without its prefix: "unix:" plus 107 characters is 112 characters of
// text and still passes.
TEST(ConnSpec, PathMustFitASocketAddress) {
    conn_spec spec;
    EXPECT_EQ(va_parse_connspec("unix:" + kLongest, &spec), nullptr);
    EXPECT_EQ(spec.path, kLongest);
    const char *err = va_parse_connspec("unix:" + kTooLong, &spec);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(err, "path too long");
    // The bare form has the same limit. Here the leading slash belongs to the path, so 1 + 107 =
    // 108 characters is one too many.
    err = va_parse_connspec("/" + kLongest, &spec);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(err, "path too long");
}

// One row of the resolver table. With ok false the last three fields are unused. The port is a
// number here, because a service name must have been looked up by then: "smtp" becomes 25.
struct ResolveCase {
    const char *text;
    bool ok;
    int family;
    const char *address;  // numeric form of the address to bind
    int port;
};

TEST(ConnSpec, ResolvesHostsAndServices) {
    const ResolveCase cases[] = {
        {"inet:8890", true, AF_INET, "0.0.0.0", 8890},
        {"inet:127.0.0.1:25", true, AF_INET, "127.0.0.1", 25},
        {"inet:25@localhost", true, AF_INET, "127.0.0.1", 25},
        {"inet:smtp@127.0.0.1", true, AF_INET, "127.0.0.1", 25},
        {"inet6:8890", true, AF_INET6, "::", 8890},
        {"inet6:[::1]:25", true, AF_INET6, "::1", 25},
        {"inet6:25@::1", true, AF_INET6, "::1", 25},
        {"inet:no-such-service-here@127.0.0.1", false, 0, "", 0},
        {"inet:25@no-such-host.invalid", false, 0, "", 0},
        {"inet:25@::1", false, 0, "", 0},        // an IPv6 address is no IPv4 host
        {"inet6:25@10.0.0.1", false, 0, "", 0},  // nor the other way round
    };
    for (const ResolveCase &c : cases) {
        SCOPED_TRACE(c.text);
        conn_spec spec;
        // Even the rows that must fail have to parse, which shows that their refusal comes from
        // va_resolve and not from the parser.
        ASSERT_EQ(va_parse_connspec(c.text, &spec), nullptr);
        bind_address where;
        std::string why;
        bool ok = va_resolve(spec, &where, &why);
        ASSERT_EQ(ok, c.ok) << why;
        if (!ok) {
            // A failure must come with a reason, but its wording is left open.
            EXPECT_FALSE(why.empty());
            continue;
        }
        // The family decides which structure the storage is read as below, so a mismatch has to
        // end the test before the cast.
        ASSERT_EQ(where.addr.ss_family, c.family);
        char text[INET6_ADDRSTRLEN] = "";
        int port;
        if (c.family == AF_INET) {
            auto *a = reinterpret_cast<sockaddr_in *>(&where.addr);
            inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
            port = ntohs(a->sin_port);
            // The length must be that of the family's own structure, not of the larger
            // sockaddr_storage it lies in.
            EXPECT_EQ(where.len, sizeof *a);
        } else {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&where.addr);
            inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
            port = ntohs(a->sin6_port);
            EXPECT_EQ(where.len, sizeof *a);
        }
        EXPECT_STREQ(text, c.address);
        EXPECT_EQ(port, c.port);
    }
}

}  // namespace
