// Filter programs in child processes, reached over real sockets and stopped
// with signals: the whole life of a filter as a mail server sees it.
#include <signal.h>
#include <sys/socket.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

#ifndef TFILTER
#error "TFILTER must name the test filter program"
#endif
#ifndef CFILTER
#error "CFILTER must name the C filter program"
#endif

namespace {

using namespace std::chrono;

struct SocketKind {
    const char *name;
    int family;  // 0: Unix-domain
};

std::string conn_for(const SocketKind &k, const vt::TempDir &dir) {
    if (k.family == 0) return "unix:" + dir.file("f.sock");
    int port = vt::free_port(k.family);
    if (k.family == AF_INET) return "inet:127.0.0.1:" + std::to_string(port);
    return "inet6:[::1]:" + std::to_string(port);
}

// Over each socket kind, the C filter and the C++ one hold a full
// conversation; SIGTERM ends them with status 0 and the socket file goes.
TEST(Server, WholeConversationOverEachSocketKind) {
    const SocketKind kinds[] = {{"unix", 0}, {"inet", AF_INET}, {"inet6", AF_INET6}};
    for (const SocketKind &k : kinds) {
        SCOPED_TRACE(k.name);
        if (k.family == AF_INET6 && !vt::have_ipv6_loopback()) {
            GTEST_LOG_(INFO) << "no IPv6 loopback here: inet6 not tried";
            continue;
        }
        for (bool c_filter : {false, true}) {
            SCOPED_TRACE(c_filter ? "C filter" : "C++ filter");
            vt::TempDir dir;
            const std::string conn = conn_for(k, dir);
            vt::Child filter = c_filter ? vt::Child(CFILTER, {conn}) : vt::Child(TFILTER, {"--conn", conn});
            ASSERT_TRUE(filter.started());
            auto peer = vt::MtaPeer::connect_to(conn);
            ASSERT_TRUE(peer.has_value());
            // The C filter rejects one sender; the C++ one a recipient, and
            // accepts at the end of the message.
            EXPECT_EQ(
                vt::play(*peer, c_filter ? vt::full_conversation('c', 'c') : vt::full_conversation('r', 'a')),
                "");
            EXPECT_TRUE(peer->closed());
            if (c_filter) {
                auto second = vt::MtaPeer::connect_to(conn);
                ASSERT_TRUE(second.has_value());
                auto steps = vt::full_conversation('c', 'c', "<spam@example.com>");
                steps.resize(5);  // O D C H M
                steps.back().reply = 'r';
                EXPECT_EQ(vt::play(*second, steps), "");
            }

            ASSERT_TRUE(filter.signal(SIGTERM));
            EXPECT_EQ(filter.wait_exit(10000), 0) << filter.output();
            if (k.family == 0) {
                EXPECT_FALSE(vt::path_exists(dir.file("f.sock")));
            }
            if (!c_filter) {
                // Without setters: first connection 1, debug 0, 7210 seconds.
                EXPECT_NE(filter.output().find("connect 1 timeout=7210 dbg=0\n"), std::string::npos)
                    << filter.output();
                EXPECT_NE(filter.output().find("main 0\n"), std::string::npos);
            }
        }
    }
}

struct StopCase {
    const char *name;
    std::vector<int> signals;  // none: qlfi_stop from a callback
    bool cut_short;
};

// The first stop request closes the door and lets live connections finish;
// a second signal ends them at once. qlfi_main returns 0 either way.
TEST(Server, StopsGracefullyOrAtOnce) {
    const StopCase cases[] = {
        {"SIGTERM", {SIGTERM}, false},
        {"SIGINT", {SIGINT}, false},
        {"qlfi_stop", {}, false},
        {"SIGHUP then SIGINT", {SIGHUP, SIGINT}, true},
        {"SIGTERM twice", {SIGTERM, SIGTERM}, true},
    };
    for (const StopCase &c : cases) {
        SCOPED_TRACE(c.name);
        vt::TempDir dir;
        const std::string conn = "unix:" + dir.file("f.sock");
        vt::Child filter(TFILTER, {"--conn", conn, "--open", "1"});
        ASSERT_TRUE(filter.wait_output("ready\n", 10000)) << filter.output();
        auto live = vt::MtaPeer::connect_to(conn);
        ASSERT_TRUE(live.has_value());
        auto steps = vt::full_conversation('r', 'a');
        const std::vector<vt::Step> opening(steps.begin(), steps.begin() + 3);  // O D C
        std::vector<vt::Step> rest(steps.begin() + 3, steps.end());
        ASSERT_EQ(vt::play(*live, opening), "");
        ASSERT_TRUE(filter.wait_output("connect 1 ", 5000));

        if (c.signals.empty()) {
            // HELO "stop" makes the filter call qlfi_stop.
            ASSERT_EQ(vt::play(*live, {{'H', vt::strs({"stop"}), 'c'}}), "");
            rest.erase(rest.begin());
        } else {
            for (size_t i = 0; i < c.signals.size(); ++i) {
                ASSERT_TRUE(filter.signal(c.signals[i]));
                // One signal at a time, so that two are never merged.
                auto deadline = steady_clock::now() + seconds(5);
                while (filter.count_lines("log 6 tf: signal ") <= static_cast<int>(i) &&
                       steady_clock::now() < deadline)
                    std::this_thread::sleep_for(milliseconds(10));
                ASSERT_EQ(filter.count_lines("log 6 tf: signal "), static_cast<int>(i) + 1)
                    << filter.output();
            }
            EXPECT_TRUE(filter.wait_output(
                c.cut_short ? "ending live connections now\n" : "finishing live connections\n", 1000));
        }
        // No new connections once stopping.
        auto deadline = steady_clock::now() + seconds(5);
        while (vt::path_exists(dir.file("f.sock")) && steady_clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(10));
        EXPECT_FALSE(vt::path_exists(dir.file("f.sock")));
        EXPECT_FALSE(vt::MtaPeer::connect_to(conn, 100).has_value());

        if (c.cut_short) {
            EXPECT_TRUE(live->closed(5000));
            EXPECT_EQ(filter.wait_exit(10000), 0) << filter.output();
            EXPECT_EQ(filter.count_lines("close 1"), 1) << filter.output();
            continue;
        }
        // Still serving the live connection, and waiting for it.
        EXPECT_FALSE(filter.wait_exit(300).has_value());
        EXPECT_EQ(vt::play(*live, rest), "");
        EXPECT_TRUE(live->closed());
        EXPECT_EQ(filter.wait_exit(10000), 0) << filter.output();
        EXPECT_NE(filter.output().find("main 0\n"), std::string::npos);
    }
}

// A peer that sends half a frame and then nothing is cut off after the
// time-out, while a quiet peer between commands gets the same limit.
TEST(Server, TimeOutCutsOffAHalfFrame) {
    vt::TempDir dir;
    const std::string conn = "unix:" + dir.file("f.sock");
    vt::Child filter(TFILTER, {"--conn", conn, "--timeout", "1"});
    auto peer = vt::MtaPeer::connect_to(conn);
    ASSERT_TRUE(peer.has_value());
    ASSERT_EQ(vt::play(*peer, {{'O', vt::optneg(6, 0x0f, 0x3f), 'O'}}), "");
    const std::string whole = vt::frame_bytes('H', vt::strs({"client.example"}));
    ASSERT_TRUE(peer->send_raw(whole.substr(0, whole.size() / 2)));
    auto start = steady_clock::now();
    EXPECT_TRUE(peer->closed(5000));
    auto waited = duration_cast<milliseconds>(steady_clock::now() - start).count();
    EXPECT_GE(waited, 900);
    EXPECT_LE(waited, 3000);
    // The filter itself goes on serving.
    auto next = vt::MtaPeer::connect_to(conn);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(vt::play(*next, vt::full_conversation('r', 'a')), "");
    filter.signal(SIGTERM);
    EXPECT_EQ(filter.wait_exit(10000), 0) << filter.output();
}

// CPU time (user + system) the process has used so far, in milliseconds.
long cpu_ms(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name, which is in parentheses: utime is the
    // 14th field of the line, stime the 15th.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

// Out of descriptors: the listener logs once, pauses instead of spinning,
// and serves the waiting connections as soon as descriptors are free again.
TEST(Server, SurvivesRunningOutOfDescriptors) {
    vt::TempDir dir;
    const std::string conn = "unix:" + dir.file("f.sock");
    vt::Child filter(TFILTER, {"--conn", conn, "--nofile", "24"});
    // One whole conversation first. In the sanitizer build the dynamic type
    // check opens a pipe the first time it meets a type; with every
    // descriptor taken it would report a bad object where there is none.
    {
        auto first = vt::MtaPeer::connect_to(conn);
        ASSERT_TRUE(first.has_value());
        ASSERT_TRUE(first->send('O', vt::optneg(6, 0x0f, 0x3f)));
        ASSERT_TRUE(first->read(10000)) << filter.output();
        ASSERT_TRUE(first->send('Q'));
        ASSERT_TRUE(first->closed(10000));
    }
    std::vector<vt::MtaPeer> peers;
    // Far more connections than the filter has descriptors for.
    for (int i = 0; i < 40; ++i) {
        auto p = vt::MtaPeer::connect_to(conn);
        ASSERT_TRUE(p.has_value()) << i;
        ASSERT_TRUE(p->send('O', vt::optneg(6, 0x0f, 0x3f)));
        peers.push_back(std::move(*p));
    }
    ASSERT_TRUE(filter.wait_output("pausing new connections", 10000)) << filter.output();
    const long cpu_before = cpu_ms(filter.pid());
    size_t served = 0;
    for (auto &p : peers)
        if (p.read(25)) ++served;
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_GT(served, 0u) << filter.output();
    EXPECT_LT(served, peers.size());
    // A second of trying again and again: one log line, little CPU.
    EXPECT_EQ(filter.count_lines("log 3 tf: accept: Too many open files; pausing new connections"), 1)
        << filter.output();
    EXPECT_LT(cpu_ms(filter.pid()) - cpu_before, 300);

    // Ending the served connections frees descriptors for the others.
    for (auto &p : peers) ASSERT_TRUE(p.send('Q')) << filter.output();
    auto deadline = steady_clock::now() + seconds(20);
    size_t open = peers.size();
    while (open > 0 && steady_clock::now() < deadline) {
        for (auto &p : peers)
            if (p.fd() >= 0 && p.closed(20)) {
                p.close();
                --open;
            }
    }
    EXPECT_EQ(open, 0u) << "connections never served";
    EXPECT_EQ(filter.count_lines("close "), static_cast<int>(peers.size()) + 1);
    EXPECT_TRUE(filter.running());
    filter.signal(SIGTERM);
    EXPECT_EQ(filter.wait_exit(10000), 0) << filter.output();
}

}  // namespace
