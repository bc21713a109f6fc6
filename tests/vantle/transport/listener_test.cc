// The listener in this process (no signals involved): qlfi_main on a thread,
// stopped with qlfi_stop.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "internal/context.h"
#include "log_capture.h"

#ifndef TFILTER
#error "TFILTER must name the test filter program"
#endif

namespace {

struct Seen {
    unsigned long conn_id;
    int64_t timeout;
    int dbg;
};
std::mutex seen_mu;
std::vector<Seen> seen;

int record_connect(filter_ctx *ctx, char *, struct sockaddr *) {
    std::lock_guard<std::mutex> lock(seen_mu);
    seen.push_back({ctx->conn_id, ctx->timeout, ctx->dbg});
    return R_CONTINUE;
}

int accept_eom(filter_ctx *) {
    return R_ACCEPT;
}

int reject_bad(filter_ctx *, char **argv) {
    return strncmp(argv[0], "<bad", 4) == 0 ? R_REJECT : R_CONTINUE;
}

constexpr char kName[] = "lt";

void register_filter() {
    filter_desc d{};
    d.xxfi_name = kName;
    d.xxfi_version = QLFI_VERSION;
    d.xxfi_connect = record_connect;
    d.xxfi_rcpt = reject_bad;
    d.xxfi_eom = accept_eom;
    ASSERT_EQ(qlfi_register(&d), 0);
}

bool wait_until(const std::function<bool()> &cond, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void make_stale_socket(const std::string &path) {
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    strcpy(sun.sun_path, path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun), 0);
    close(fd);
}

// The filter restarted after a crash finds its old socket file and takes the
// path over; qlfi_stop then lets the live connection finish before
// qlfi_main returns, and the file is gone at the end.
TEST(Listener, ReplacesStaleSocketAndStopsGracefully) {
    register_filter();
    vt::TempDir dir;
    const std::string path = dir.file("f.sock");
    make_stale_socket(path);
    ASSERT_EQ(qlfi_setconn(("unix:" + path).c_str()), 0);
    ASSERT_EQ(qlfi_settimeout(33), 0);
    ASSERT_EQ(qlfi_setdbg(0), 0);
    {
        std::lock_guard<std::mutex> lock(seen_mu);
        seen.clear();
    }

    auto main_result = std::async(std::launch::async, [] { return qlfi_main(); });
    auto a = vt::MtaPeer::connect_to("unix:" + path);
    ASSERT_TRUE(a.has_value());
    auto b = vt::MtaPeer::connect_to("unix:" + path);
    ASSERT_TRUE(b.has_value());
    auto steps = vt::full_conversation('r', 'a');
    const std::vector<vt::Step> opening(steps.begin(), steps.begin() + 4);  // O D C H
    const std::vector<vt::Step> rest(steps.begin() + 4, steps.end());
    EXPECT_EQ(vt::play(*a, opening), "");
    EXPECT_EQ(vt::play(*b, opening), "");

    ASSERT_EQ(qlfi_stop(), 0);
    // The socket file goes at once; new connections find nobody.
    EXPECT_TRUE(wait_until([&] { return !vt::path_exists(path); }, 5000));
    EXPECT_FALSE(vt::MtaPeer::connect_to("unix:" + path, 100).has_value());
    // The live connections are still served, and qlfi_main waits for them.
    EXPECT_EQ(vt::play(*a, rest), "");
    EXPECT_TRUE(a->closed());
    EXPECT_EQ(main_result.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(vt::play(*b, rest), "");
    ASSERT_EQ(main_result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(main_result.get(), 0);

    std::lock_guard<std::mutex> lock(seen_mu);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0].conn_id, seen[1].conn_id);
    for (const Seen &s : seen) {
        EXPECT_GE(s.conn_id, 1u);
        EXPECT_EQ(s.timeout, 33);
        EXPECT_EQ(s.dbg, 0);
    }
}

// The socket opened by qlfi_opensocket is the one qlfi_main serves on; and
// qlfi_main can run again after a stop.
TEST(Listener, ServesThePreopenedSocketAndRunsAgain) {
    register_filter();
    vt::TempDir dir;
    const std::string path = dir.file("f.sock");
    ASSERT_EQ(qlfi_setconn(("unix:" + path).c_str()), 0);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(qlfi_opensocket(0), 0);
        struct stat before;
        ASSERT_EQ(lstat(path.c_str(), &before), 0);
        auto main_result = std::async(std::launch::async, [] { return qlfi_main(); });
        auto peer = vt::MtaPeer::connect_to("unix:" + path);
        ASSERT_TRUE(peer.has_value());
        EXPECT_EQ(vt::play(*peer, vt::full_conversation('r', 'a')), "");
        struct stat during;
        ASSERT_EQ(lstat(path.c_str(), &during), 0);
        EXPECT_EQ(during.st_ino, before.st_ino);
        qlfi_stop();
        ASSERT_EQ(main_result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(main_result.get(), 0);
        EXPECT_FALSE(vt::path_exists(path));
    }
}

// A stop asked for before qlfi_main gets going is not lost.
TEST(Listener, StopBeforeMainIsKept) {
    register_filter();
    vt::TempDir dir;
    ASSERT_EQ(qlfi_setconn(("unix:" + dir.file("f.sock")).c_str()), 0);
    qlfi_stop();
    auto main_result = std::async(std::launch::async, [] { return qlfi_main(); });
    ASSERT_EQ(main_result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(main_result.get(), 0);
    EXPECT_FALSE(vt::path_exists(dir.file("f.sock")));
}

// With a stop deadline, a conversation that does not end is closed once the
// deadline has passed, and the count is logged; a negative deadline is
// refused.
TEST(Listener, StopDeadlineClosesAConversationThatDoesNotEnd) {
    register_filter();
    vt::TempDir dir;
    const std::string conn = "unix:" + dir.file("f.sock");
    ASSERT_EQ(qlfi_setconn(conn.c_str()), 0);
    EXPECT_EQ(qlfi_setstoptimeout(-1), -1);
    ASSERT_EQ(qlfi_setstoptimeout(1), 0);
    auto main_result = std::async(std::launch::async, [] { return qlfi_main(); });
    auto peer = vt::MtaPeer::connect_to(conn);
    ASSERT_TRUE(peer.has_value());
    auto steps = vt::full_conversation('r', 'a');
    EXPECT_EQ(vt::play(*peer, {steps.begin(), steps.begin() + 4}), "");  // O D C H, then silence

    vt::LogCapture log;
    ASSERT_EQ(qlfi_stop(), 0);
    ASSERT_EQ(main_result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(main_result.get(), 0);
    EXPECT_TRUE(peer->closed(1000));
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, LOG_WARNING);
    EXPECT_EQ(lines[0].second, "lt: stop deadline passed, closing 1 connection(s)");
    ASSERT_EQ(qlfi_setstoptimeout(0), 0);
}

// A filter that is alive on the path is never robbed of it.
TEST(Listener, LeavesALiveFilterAlone) {
    vt::TempDir dir;
    const std::string conn = "unix:" + dir.file("f.sock");
    vt::Child other(TFILTER, {"--conn", conn});
    ASSERT_TRUE(other.started());
    {
        auto probe = vt::MtaPeer::connect_to(conn);
        ASSERT_TRUE(probe.has_value());
    }

    register_filter();
    ASSERT_EQ(qlfi_setconn(conn.c_str()), 0);
    vt::LogCapture log;
    EXPECT_EQ(qlfi_main(), -1);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, LOG_ERR);
    EXPECT_EQ(lines[0].second, "lt: " + dir.file("f.sock") + ": another process listens on this socket");

    auto peer = vt::MtaPeer::connect_to(conn);
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(vt::play(*peer, vt::full_conversation('r', 'a')), "");
    EXPECT_TRUE(peer->closed());
    EXPECT_TRUE(other.running());
}

}  // namespace
