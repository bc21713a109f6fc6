// Hundreds of connections at once to one filter process, every one of them
// served in full; built under the thread checker as well.
#include <signal.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

#ifndef TFILTER
#error "TFILTER must name the test filter program"
#endif

namespace {

constexpr int kConnections = 300;

TEST(Load, HundredsOfSimultaneousConnections) {
    vt::TempDir dir;
    const std::string conn = "unix:" + dir.file("f.sock");
    vt::Child filter(TFILTER, {"--conn", conn, "--backlog", "512"});
    ASSERT_TRUE(filter.started());

    std::vector<vt::MtaPeer> peers;
    peers.reserve(kConnections);
    for (int i = 0; i < kConnections; ++i) {
        auto p = vt::MtaPeer::connect_to(conn, 20000);
        ASSERT_TRUE(p.has_value()) << "connection " << i;
        peers.push_back(std::move(*p));
    }
    // Step by step across all connections, so that every one of them is
    // open and in the middle of its conversation at the same time.
    const auto steps = vt::full_conversation('r', 'a');
    for (const vt::Step &s : steps) {
        for (auto &p : peers) ASSERT_TRUE(p.send(s.letter, s.payload));
        if (s.reply == 0) continue;
        for (size_t i = 0; i < peers.size(); ++i) {
            auto f = peers[i].read(30000);
            ASSERT_TRUE(f.has_value()) << "no reply to '" << s.letter << "' on connection " << i;
            ASSERT_EQ(f->letter, s.reply) << "connection " << i;
        }
    }
    for (auto &p : peers) EXPECT_TRUE(p.closed(30000));

    ASSERT_TRUE(filter.signal(SIGTERM));
    ASSERT_EQ(filter.wait_exit(60000), 0) << filter.output();
    // Every connection had a number of its own, and every one was closed.
    std::set<unsigned long> ids;
    std::istringstream out(filter.output());
    for (std::string line; std::getline(out, line);) {
        unsigned long id;
        if (sscanf(line.c_str(), "close %lu", &id) == 1) {
            EXPECT_TRUE(ids.insert(id).second) << line;
        }
    }
    EXPECT_EQ(ids.size(), static_cast<size_t>(kConnections));
    EXPECT_EQ(filter.count_lines("connect "), kConnections);
    EXPECT_FALSE(vt::path_exists(dir.file("f.sock")));
}

}  // namespace
