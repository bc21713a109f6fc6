// The entry calls: registration, the setters and their defaults, qlfi_main's
// early failures.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <vantle/vantle.h>

#include "harness.h"
#include "log_capture.h"

namespace {

// The backlog of the listening socket bound to 127.0.0.1:port in this
// process, read back from the kernel; -1 when there is none.
int listen_backlog_on(int port) {
    for (int fd = 0; fd < 1024; ++fd) {
        sockaddr_in sin{};
        socklen_t len = sizeof sin;
        int listening = 0;
        socklen_t ilen = sizeof listening;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) != 0 || sin.sin_family != AF_INET ||
            ntohs(sin.sin_port) != port)
            continue;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &ilen) != 0 || !listening) continue;
        tcp_info info{};
        socklen_t tlen = sizeof info;
        // For a listening socket the kernel reports its backlog here.
        if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &tlen) == 0)
            return static_cast<int>(info.tcpi_sacked);
    }
    return -1;
}

filter_desc named(const char *name, int version = QLFI_VERSION) {
    filter_desc d{};
    d.xxfi_name = name;
    d.xxfi_version = version;
    return d;
}

constexpr char kName[] = "vt";

TEST(Entry, VersionTest) {
    struct Case {
        int version;
        bool accepted;
    };
    const Case cases[] = {
        {0x01000001, true},  {0x01000000, true},
        {0x010000ff, true},  {static_cast<int>(0x81800005u), true},  // bits 23 and 31 do not count
        {2, true},           {3, true},
        {4, true},           {0x01000100, false},  // minor 1
        {0x02000000, false},                       // major 2
        {1, false},          {5, false},
        {0, false},          {-1, false},
    };
    vt::LogCapture log;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "version 0x" << c.version);
        log.clear();
        filter_desc d = named(kName, c.version);
        EXPECT_EQ(qlfi_register(&d), c.accepted ? 0 : -1);
        auto lines = log.lines();
        if (c.accepted) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].first, LOG_ERR);
        EXPECT_EQ(lines[0].second, "vt: qlfi_register: version mismatch application: " +
                                       std::to_string(c.version) + " != vantle: 16777217");
    }
}

TEST(Entry, FailedRegistrationStopsOpensocketAndMainUntilALaterOneSucceeds) {
    filter_desc good = named(kName);
    ASSERT_EQ(qlfi_register(&good), 0);
    // A specification the transport refuses at once: without the check the
    // calls would fail too, but with the transport's own log line.
    ASSERT_EQ(qlfi_setconn("bogus:3"), 0);
    filter_desc bad = named(kName, 5);
    vt::LogCapture log;
    ASSERT_EQ(qlfi_register(&bad), -1);
    log.clear();
    EXPECT_EQ(qlfi_opensocket(0), -1);
    EXPECT_EQ(qlfi_main(), -1);
    const std::vector<std::pair<int, std::string>> refused = {{LOG_ERR, "Unknown: no filter is registered"},
                                                              {LOG_ERR, "Unknown: no filter is registered"}};
    EXPECT_EQ(log.lines(), refused);

    ASSERT_EQ(qlfi_register(&good), 0);
    int port = vt::free_port(AF_INET);
    ASSERT_NE(port, 0);
    ASSERT_EQ(qlfi_setconn(("inet:127.0.0.1:" + std::to_string(port)).c_str()), 0);
    EXPECT_EQ(qlfi_opensocket(0), 0);
    EXPECT_NE(listen_backlog_on(port), -1);
}

// The library's copy of the name shows in its log lines.
std::string first_log_line_of_bad_open() {
    vt::LogCapture log;
    EXPECT_EQ(qlfi_setconn("bogus:1"), 0);
    EXPECT_EQ(qlfi_opensocket(0), -1);
    auto lines = log.lines();
    return lines.empty() ? "" : lines[0].second;
}

TEST(Entry, NullNameBecomesUnknownInBothRecords) {
    filter_desc d = named(nullptr);
    ASSERT_EQ(qlfi_register(&d), 0);
    ASSERT_NE(d.xxfi_name, nullptr);
    EXPECT_STREQ(d.xxfi_name, "Unknown");
    EXPECT_EQ(first_log_line_of_bad_open(),
              "Unknown: bad connection specification \"bogus:1\": unknown protocol");
}

TEST(Entry, RegistrationKeepsItsOwnCopyOfTheName) {
    char name[] = "alpha";
    filter_desc d = named(name);
    ASSERT_EQ(qlfi_register(&d), 0);
    strcpy(name, "omega");
    d.xxfi_name = nullptr;
    EXPECT_EQ(first_log_line_of_bad_open().rfind("alpha: ", 0), 0u);
}

TEST(Entry, SetconnRefusesNullAndEmptyAndKeepsTheEarlierValue) {
    filter_desc d = named(kName);
    ASSERT_EQ(qlfi_register(&d), 0);
    EXPECT_EQ(qlfi_setconn(nullptr), -1);
    ASSERT_EQ(qlfi_setconn("bogus:2"), 0);
    EXPECT_EQ(qlfi_setconn(""), -1);
    vt::LogCapture log;
    EXPECT_EQ(qlfi_opensocket(0), -1);
    EXPECT_TRUE(log.contains("\"bogus:2\"")) << (log.lines().empty() ? "" : log.lines()[0].second);
}

TEST(Entry, BacklogReachesTheListeningSocket) {
    filter_desc d = named(kName);
    ASSERT_EQ(qlfi_register(&d), 0);
    int port = vt::free_port(AF_INET);
    ASSERT_NE(port, 0);
    ASSERT_EQ(qlfi_setconn(("inet:127.0.0.1:" + std::to_string(port)).c_str()), 0);

    ASSERT_EQ(qlfi_setbacklog(5), 0);
    EXPECT_EQ(qlfi_setbacklog(0), -1);
    EXPECT_EQ(qlfi_setbacklog(-5), -1);
    ASSERT_EQ(qlfi_opensocket(0), 0);
    EXPECT_EQ(listen_backlog_on(port), 5);

    // Opening again replaces the first socket (same port: SO_REUSEADDR).
    ASSERT_EQ(qlfi_setbacklog(1), 0);
    ASSERT_EQ(qlfi_opensocket(0), 0);
    EXPECT_EQ(listen_backlog_on(port), 1);
}

struct RoutedLines {
    std::mutex mu;
    std::vector<std::pair<int, std::string>> lines;
};

void route(int priority, const char *line, void *arg) {
    auto *r = static_cast<RoutedLines *>(arg);
    std::lock_guard<std::mutex> lock(r->mu);
    r->lines.emplace_back(priority, line);
}

// A program's own log function gets the whole line with its argument, may
// not be swapped while qlfi_main serves, and NULL goes back to syslog.
TEST(Entry, LogLinesReachTheProgramsFunction) {
    // Longer than any fixed line buffer: the text must arrive uncut.
    std::string long_name(3000, 'n');
    filter_desc d = named(long_name.data());
    ASSERT_EQ(qlfi_register(&d), 0);
    RoutedLines routed;
    ASSERT_EQ(qlfi_setlogfn(route, &routed), 0);
    ASSERT_EQ(qlfi_setconn("bogus:3"), 0);
    EXPECT_EQ(qlfi_opensocket(0), -1);
    ASSERT_EQ(routed.lines.size(), 1u);
    EXPECT_EQ(routed.lines[0].first, LOG_ERR);
    EXPECT_EQ(routed.lines[0].second,
              long_name + ": bad connection specification \"bogus:3\": unknown protocol");
    // The same line is kept for the calling thread, whatever the destination,
    // and another thread does not see it.
    EXPECT_EQ(std::string(qlfi_lasterror()), routed.lines[0].second);
    EXPECT_STREQ(std::async(std::launch::async, [] { return std::string(qlfi_lasterror()); }).get().c_str(),
                 "");

    vt::TempDir dir;
    const std::string conn = "unix:" + dir.file("f.sock");
    ASSERT_EQ(qlfi_setconn(conn.c_str()), 0);
    auto main_result = std::async(std::launch::async, [] { return qlfi_main(); });
    {
        // Once a connection is served, qlfi_main is certainly running.
        auto peer = vt::MtaPeer::connect_to(conn);
        ASSERT_TRUE(peer.has_value());
        EXPECT_EQ(qlfi_setlogfn(nullptr, nullptr), -1);
    }
    qlfi_stop();
    ASSERT_EQ(main_result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(main_result.get(), 0);
    EXPECT_EQ(qlfi_setlogfn(nullptr, nullptr), 0);
    ASSERT_EQ(qlfi_setconn("bogus:4"), 0);
    EXPECT_EQ(qlfi_opensocket(0), -1);
    EXPECT_EQ(routed.lines.size(), 1u);
}

// Runs in a fresh process, since the module values are process-wide and
// other tests have set them: the defaults, and the calls made too early.
void fresh_process_checks() {
    auto fail = [](const char *what) {
        fprintf(stderr, "FAILED: %s\n", what);
        exit(1);
    };
    vt::LogCapture log;
    signal(SIGPIPE, SIG_DFL);
    if (qlfi_opensocket(0) != -1) fail("opensocket before register");
    if (qlfi_main() != -1) fail("main before register");
    struct sigaction sa {};
    sigaction(SIGPIPE, nullptr, &sa);
    if (sa.sa_handler != SIG_DFL) fail("SIGPIPE changed before registration");

    char name[] = "nc";
    filter_desc d = named(name);
    if (qlfi_register(&d) != 0) fail("register");
    if (qlfi_opensocket(0) != -1) fail("opensocket without conn");
    if (qlfi_main() != -1) fail("main without conn");
    sigaction(SIGPIPE, nullptr, &sa);
    if (sa.sa_handler != SIG_IGN) fail("SIGPIPE not ignored");
    auto lines = log.lines();
    if (lines.size() != 1 || lines[0].first != LOG_ERR ||
        lines[0].second != "nc: missing connection information")
        fail("missing connection information line");

    int port = vt::free_port(AF_INET);
    if (qlfi_setconn(("inet:127.0.0.1:" + std::to_string(port)).c_str()) != 0) fail("setconn");
    if (qlfi_opensocket(0) != 0) fail("opensocket");
    if (listen_backlog_on(port) != 128) fail("default backlog");
    exit(0);
}

TEST(EntryDeathTest, DefaultsAndEarlyCalls) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(fresh_process_checks(), testing::ExitedWithCode(0), "");
}

}  // namespace
