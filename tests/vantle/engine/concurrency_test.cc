// Many connections at once, each on its own thread with its own context,
// while some of them OR skip marks into the shared state table. Built and
// run under ThreadSanitizer as well.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/tables.h"
#include "engine_fixture.h"
#include "transport/conn_threads.h"

namespace {

using et::cmd;

TEST(Concurrency, ManyConnectionsRunAtOnce) {
    va_test_reset_next_states();
    et::LogCapture logs;
    constexpr int kConnections = 48;
    constexpr int kMessages = 5;

    std::string body(20000, 'x');
    std::string script = et::opt() + et::macros('C', {"j", "mx"}) + et::connect_u("client") + et::helo("c");
    for (int m = 0; m < kMessages; ++m)
        script += et::macros('M', {"{i}", std::to_string(m)}) + et::mail({"<a@x>", "SIZE=1"}) +
                  et::rcpt({"<b@y>"}) + et::header("Subject", "s") + cmd('N') + cmd('B', body) + cmd('E');
    script += cmd('Q');
    const std::string expect = std::string("O").append(2 + kMessages * 6, 'c');

    filter_desc d = et::recording_desc(2);
    struct Outcome {
        int rc = -2;
        std::string letters;
        int eoms = 0;
        int closes = 0;
        int wrong_macros = 0;
    };
    std::vector<Outcome> outcomes(kConnections);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int i = 0; i < kConnections; ++i) {
        threads.emplace_back([&, i] {
            et::Recorder rec;
            // The message's own macro value must be what this connection
            // sent, never another connection's.
            int expected_i = 0;
            rec.hooks["eom"] = [&](filter_ctx *ctx) {
                char **list = ctx->macro_lists[MACRO_SENDER];
                if (list == nullptr || list[1] == nullptr || std::to_string(expected_i++) != list[1])
                    ++outcomes[i].wrong_macros;
            };
            et::RunOptions o;
            o.conn_id = static_cast<unsigned long>(i);
            // A third of the connections negotiate skip marks while the
            // others read the table.
            o.flags = i % 3 == 0 ? (NO_CONNECT | NO_DATA | NO_UNRECOGNISED) : 0;
            ready.fetch_add(1);
            while (ready.load() < kConnections) std::this_thread::yield();
            auto res = et::run(d, rec, script, o);
            outcomes[i].rc = res.rc;
            outcomes[i].letters = res.letters();
            outcomes[i].eoms = rec.count("eom");
            outcomes[i].closes = rec.count("close");
        });
    }
    for (auto &t : threads) t.join();
    for (int i = 0; i < kConnections; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(outcomes[i].rc, 0);
        EXPECT_EQ(outcomes[i].letters, expect);
        EXPECT_EQ(outcomes[i].eoms, kMessages);
        EXPECT_EQ(outcomes[i].closes, 1);
        EXPECT_EQ(outcomes[i].wrong_macros, 0);
    }
    EXPECT_TRUE(logs.lines().empty());
    for (int s : {STATE_CONNECT, STATE_DATA, STATE_UNRECOGNISED})
        EXPECT_NE(next_states[s].load() & STATE_SKIPPABLE, 0u) << s;
    EXPECT_EQ(next_states[STATE_HELO].load(), next_states_init[STATE_HELO]);
}

// The listener's connection threads count as live until they have finished,
// and the waits see them go once their mail servers hang up.
TEST(Concurrency, ConnectionThreadsAreLiveUntilTheirConnectionsEnd) {
    using namespace std::chrono_literals;
    constexpr size_t kConnections = 8;
    filter_desc d = et::recording_desc();
    std::vector<vt::MtaPeer> peers;
    conn_threads threads;
    for (size_t i = 0; i < kConnections; ++i) {
        auto [fd, peer] = vt::socket_pair();
        ASSERT_GE(fd, 0);
        auto *ctx = static_cast<filter_ctx *>(calloc(1, sizeof(filter_ctx)));
        ctx->conn_id = i;
        ctx->sd = fd;
        ctx->timeout = 600;
        ctx->desc = &d;
        ASSERT_EQ(threads.start(ctx), 0);
        peers.push_back(std::move(peer));
    }
    for (vt::MtaPeer &peer : peers) {
        ASSERT_TRUE(peer.send('O', vt::optneg(6, 0, 0)));
        ASSERT_TRUE(peer.read().has_value());
    }
    EXPECT_EQ(threads.live(), kConnections);
    EXPECT_FALSE(threads.wait_all_for(0ms));
    for (size_t i = kConnections / 2; i < kConnections; ++i) peers[i].close();
    EXPECT_FALSE(threads.wait_all_for(0ms));
    peers.clear();
    EXPECT_TRUE(threads.wait_all_for(20s));
    EXPECT_EQ(threads.live(), 0u);
}

}  // namespace
