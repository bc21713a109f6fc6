// The set-up calls a careless program may make at the wrong moment, and the
// library's log lines: the time-out's range, registration and the log
// destination while qlfi_main serves, and one line per log call whatever a
// peer put into it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <vantle/vantle.h>

#include "internal/log.h"
#include "log_capture.h"
#include "mta_peer.h"

namespace {

std::string temp_dir() {
    char tmpl[] = "/tmp/vantle-setup.XXXXXX";
    return mkdtemp(tmpl) != nullptr ? tmpl : "";
}

// Two filters that tell each other apart by their verdict on HELO.
int helo_reject(filter_ctx *, char *) {
    return R_REJECT;
}
int helo_accept(filter_ctx *, char *) {
    return R_ACCEPT;
}

filter_desc desc_with(int (*helo)(filter_ctx *, char *)) {
    filter_desc d{};
    d.xxfi_name = "setup";
    d.xxfi_version = QLFI_VERSION;
    d.xxfi_helo = helo;
    return d;
}

// The reply a new connection gets to its HELO.
char helo_verdict(const std::string &spec) {
    auto peer = vt::MtaPeer::connect_to(spec);
    if (!peer || !peer->send('O', vt::optneg(6, 0, 0)) || !peer->read()) return '?';
    if (!peer->send('H', vt::strs({"x"}))) return '?';
    auto reply = peer->read();
    return reply ? reply->letter : '?';
}

TEST(Setup, TimeOutTakesZeroAndRefusesNegatives) {
    EXPECT_EQ(qlfi_settimeout(-1), -1);
    EXPECT_EQ(qlfi_settimeout(-7210), -1);
    EXPECT_EQ(qlfi_settimeout(0), 0);
    EXPECT_EQ(qlfi_settimeout(7210), 0);
}

// While qlfi_main serves, a new registration is refused and connections go
// on with the one they started with; once it has returned, it is taken.
TEST(Setup, RegisterIsRefusedWhileMainRuns) {
    vt::LogCapture logs;
    filter_desc first = desc_with(helo_reject);
    filter_desc second = desc_with(helo_accept);
    ASSERT_EQ(qlfi_register(&first), 0);
    const std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string spec = "unix:" + dir + "/setup.sock";
    ASSERT_EQ(qlfi_setconn(spec.c_str()), 0);
    auto served = std::async(std::launch::async, [] { return qlfi_main(); });
    // Once a connection has been answered, qlfi_main certainly runs.
    EXPECT_EQ(helo_verdict(spec), 'r');
    EXPECT_EQ(qlfi_register(&second), -1);
    EXPECT_EQ(helo_verdict(spec), 'r');
    qlfi_stop();
    ASSERT_EQ(served.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(served.get(), 0);
    EXPECT_EQ(qlfi_register(&second), 0);
    std::filesystem::remove_all(dir);
}

// Control characters in a log line are written as \xHH, wherever they come
// from; the line kept for qlfi_lasterror is the one delivered.
TEST(Setup, EachLogCallIsOneLine) {
    struct Case {
        const char *name;
        std::string host;
        std::string line;
    };
    const std::string long_host = std::string(3000, 'h') + "\n";
    const Case cases[] = {
        {"plain text passes", "mx.example", "f: host mx.example"},
        {"a forged second line", "evil\nf[1]: stopped", "f: host evil\\x0af[1]: stopped"},
        {"carriage return, tab, escape and DEL", "a\rb\tc\x1b[2Jd\x7f",
         "f: host a\\x0db\\x09c\\x1b[2Jd\\x7f"},
        {"backslashes and 8-bit bytes pass", "a\\x0a\xc3\xa9", "f: host a\\x0a\xc3\xa9"},
        {"a line longer than the stack buffer", long_host, "f: host " + std::string(3000, 'h') + "\\x0a"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vt::LogCapture logs;
        va_log(LOG_ERR, "f: host %s", c.host.c_str());
        ASSERT_EQ(logs.lines().size(), 1u);
        EXPECT_EQ(logs.lines()[0], (vt::LogLine{LOG_ERR, c.line}));
        EXPECT_EQ(std::string(qlfi_lasterror()), c.line);
    }
}

// The log function and its argument are one setting: a line goes to each
// function with its own argument, never with the other's, while another
// thread keeps switching between the two.
struct Route {
    std::atomic<int> calls{0};
    std::atomic<int> mismatched{0};
};
Route route_a, route_b;

void log_a(int, const char *, void *arg) {
    route_a.calls++;
    if (arg != &route_a) route_a.mismatched++;
}
void log_b(int, const char *, void *arg) {
    route_b.calls++;
    if (arg != &route_b) route_b.mismatched++;
}

TEST(Setup, LogFunctionAndArgumentChangeTogether) {
    constexpr int kLines = 20000;
    std::atomic<bool> done{false};
    ASSERT_EQ(qlfi_setlogfn(log_a, &route_a), 0);
    std::thread switcher([&] {
        for (bool a = true; !done.load(); a = !a)
            ASSERT_EQ(a ? qlfi_setlogfn(log_a, &route_a) : qlfi_setlogfn(log_b, &route_b), 0);
    });
    for (int i = 0; i < kLines; ++i) va_log(LOG_ERR, "line %d", i);
    done = true;
    switcher.join();
    EXPECT_EQ(qlfi_setlogfn(nullptr, nullptr), 0);
    EXPECT_EQ(route_a.calls + route_b.calls, kLines);
    EXPECT_EQ(route_a.mismatched, 0);
    EXPECT_EQ(route_b.mismatched, 0);
}

}  // namespace
