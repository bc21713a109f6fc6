// Hostile and faulty mail servers against a real filter process (qlfi_main),
// on a Unix-domain socket and on inet loopback. After each kind of abuse the
// filter must still hold a normal conversation, must hold exactly as many
// descriptors and threads as before (nothing leaked, no thread left behind)
// and must end with status 0 on SIGTERM (in the sanitizer build its exit
// also runs the leak check).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "filter_process.h"
#include "internal/transport.h"
#include "mta_peer.h"

namespace {

using robust::filter_process;
using robust::socket_kind;
using robust::step;
using robust::usage;
using clock_type = std::chrono::steady_clock;

// The filter's wait limit for a whole frame, in seconds: short, so that the
// time-out cases stay quick.
constexpr int kTimeout = 2;

// Sanitizers add their own bookkeeping to every allocation and thread; the
// bounds the tests measure the filter against grow by this much there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kSanitizerSlack = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr long kSanitizerSlack = 4;
#else
constexpr long kSanitizerSlack = 1;
#endif
#else
constexpr long kSanitizerSlack = 1;
#endif

// A thousand connections at once need as many descriptors here and in the
// filter, which inherits the limit.
const bool fd_limit_raised = [] {
    constexpr rlim_t kWant = 4096;
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
    if (rl.rlim_cur < kWant) {
        rl.rlim_cur = rl.rlim_max < kWant ? rl.rlim_max : kWant;
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
    }
    return rl.rlim_cur >= 1200;
}();

// Polls what `probe` returns until `done` holds or timeout_ms passes; the
// last value.
template <typename T, typename Probe, typename Done>
std::optional<T> poll_until(Probe probe, Done done, int timeout_ms) {
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        std::optional<T> v = probe();
        if ((v && done(*v)) || clock_type::now() >= deadline) return v;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string kind_name(const ::testing::TestParamInfo<socket_kind> &info) {
    return info.param == socket_kind::unix_domain ? "Unix" : "Inet";
}

// A fixed seed per test, printed, so that a failure can be replayed.
uint32_t seed_for(const char *name) {
    uint32_t seed = 0x9e3779b9;
    for (const char *p = name; *p != '\0'; ++p) seed = seed * 31 + static_cast<unsigned char>(*p);
    printf("seed %u\n", seed);
    return seed;
}

// Closes with a reset instead of an orderly end, where the socket kind has one.
void abort_close(vt::MtaPeer &peer) {
    linger lg{1, 0};
    (void)setsockopt(peer.fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    peer.close();
}

// Reads whatever has arrived, without waiting.
void drain_now(int fd) {
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0 || read(fd, buf, sizeof buf) <= 0) return;
    }
}

class HostilePeer : public ::testing::TestWithParam<socket_kind> {
  protected:
    void SetUp() override {
        filter_.emplace(GetParam(), kTimeout);
        ASSERT_TRUE(filter_->ready()) << filter_->output();
        ASSERT_EQ(filter_->play(robust::normal_conversation()), "");
        // The warm-up connection's thread may still be on its way out: the
        // least of a few answers is what the filter holds at rest.
        for (int i = 0; i < 6; ++i) {
            auto now = filter_->report();
            ASSERT_TRUE(now.has_value());
            if (i == 0 || now->fds < baseline_.fds) baseline_.fds = now->fds;
            if (i == 0 || now->tasks < baseline_.tasks) baseline_.tasks = now->tasks;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    void TearDown() override {
        if (!filter_ || !filter_->ready()) return;
        EXPECT_EQ(filter_->stop(), std::optional<int>(0)) << filter_->output();
    }

    // The filter is as it was: a conversation works, and it holds the same
    // descriptors and threads as before.
    void expect_recovered() {
        EXPECT_EQ(filter_->play(robust::normal_conversation()), "");
        auto now = filter_->settle(baseline_, 10000);
        ASSERT_TRUE(now.has_value());
        EXPECT_EQ(*now, baseline_) << "before " << robust::to_string(baseline_) << ", after "
                                   << robust::to_string(*now);
    }

    vt::MtaPeer connect() {
        auto peer = filter_->connect();
        if (!peer) ADD_FAILURE() << "cannot connect";
        return peer ? std::move(*peer) : vt::MtaPeer(-1);
    }

    std::optional<filter_process> filter_;
    usage baseline_;
};

// The peer goes away inside a frame: in the length, at the letter, inside the
// payload, and inside a frame after a few whole commands; in an orderly way
// and with a reset.
TEST_P(HostilePeer, ClosesMidFrame) {
    const std::string wire = robust::wire_bytes(robust::normal_conversation());
    const std::string opt = vt::frame_bytes('O', vt::optneg(6, 0x1ff, 0));
    std::vector<size_t> cuts = {1, 3, 4, 5, 9, opt.size() - 1};
    // Inside the fourth frame and later ones.
    for (size_t at = opt.size() + 1; at < wire.size(); at += 37) cuts.push_back(at);
    for (size_t i = 0; i < cuts.size(); ++i) {
        vt::MtaPeer peer = connect();
        ASSERT_TRUE(peer.send_raw(std::string_view(wire).substr(0, cuts[i])));
        if (i % 2) {
            abort_close(peer);
        } else {
            drain_now(peer.fd());
            peer.close();
        }
    }
    expect_recovered();
}

// Frame lengths of 0, of 2^32-1 and just over the cap end the connection
// without a reply; a frame at the cap is read and answered.
TEST_P(HostilePeer, RefusesBadFrameLengths) {
    for (uint32_t len : {0u, 0xffffffffu, VA_FRAME_MAX + 1}) {
        vt::MtaPeer peer = connect();
        ASSERT_TRUE(peer.send('O', vt::optneg(6, 0x1ff, 0)));
        ASSERT_TRUE(peer.read().has_value());
        ASSERT_TRUE(peer.send_raw(vt::be32(len) + "U" + std::string(64, 'u')));
        auto reply = peer.read(10000);
        EXPECT_FALSE(reply.has_value()) << "reply '" << reply->letter << "' to a frame of length " << len;
        EXPECT_TRUE(peer.closed(10000)) << "length " << len;
    }
    {
        vt::MtaPeer peer = connect();
        ASSERT_TRUE(peer.send('O', vt::optneg(6, 0x1ff, 0)));
        ASSERT_TRUE(peer.read().has_value());
        ASSERT_TRUE(peer.send('U', std::string(VA_FRAME_MAX - 1, 'u')));
        auto reply = peer.read(10000);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->letter, 'c');
    }
    expect_recovered();
}

// One byte a second: the filter gives the whole frame kTimeout seconds, not
// each byte, so it hangs up long before the frame is complete.
TEST_P(HostilePeer, CutsOffASlowDrip) {
    vt::MtaPeer peer = connect();
    const std::string frame = vt::frame_bytes('O', vt::optneg(6, 0x1ff, 0));
    auto start = clock_type::now();
    bool closed = false;
    for (size_t i = 0; i < frame.size() && !closed; ++i) {
        // A byte the filter refuses arrived after it hung up: the hang-up is
        // still there to read.
        if (!peer.send_raw(frame.substr(i, 1))) {
            closed = peer.closed(1000);
            break;
        }
        closed = peer.closed(1000);
    }
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count();
    EXPECT_TRUE(closed) << "the filter waited for the whole frame";
    EXPECT_GE(took, kTimeout * 1000 - 200);
    EXPECT_LE(took, kTimeout * 1000 + 2500);
    expect_recovered();
}

// 500 connections, up to 25 at a time, each cut off at a random point of a
// conversation: in a frame or between two, with or without reading the
// replies, with an orderly close or a reset.
TEST_P(HostilePeer, SurvivesFiveHundredDroppedConnections) {
    std::mt19937 rng(seed_for("dropped"));
    const std::string wire = robust::wire_bytes(robust::normal_conversation());
    std::deque<vt::MtaPeer> open;
    for (int i = 0; i < 500; ++i) {
        vt::MtaPeer peer = connect();
        ASSERT_GE(peer.fd(), 0);
        size_t cut = std::uniform_int_distribution<size_t>(0, wire.size())(rng);
        ASSERT_TRUE(peer.send_raw(std::string_view(wire).substr(0, cut)));
        open.push_back(std::move(peer));
        if (open.size() > 25) {
            vt::MtaPeer &old = open.front();
            switch (rng() % 3) {
                case 0:
                    abort_close(old);
                    break;
                case 1:
                    drain_now(old.fd());
                    old.close();
                    break;
                default:
                    old.close();
                    break;
            }
            open.pop_front();
        }
    }
    open.clear();
    expect_recovered();
}

// A peer that sends commands but never reads a reply: the filter's writes
// block, run into the time-out, and the connection ends; other connections
// are served meanwhile.
TEST_P(HostilePeer, GivesUpOnAPeerThatNeverReads) {
    // A small receive buffer keeps the loopback from soaking up the replies.
    auto opened = filter_->connect_with_rcvbuf(4096);
    ASSERT_TRUE(opened.has_value());
    vt::MtaPeer peer = std::move(*opened);
    std::vector<step> conv = robust::normal_conversation();
    std::string burst;
    for (int i = 0; i < 5; ++i) burst += vt::frame_bytes(conv[i].letter, conv[i].payload);
    // Each rejection carries a 60000-byte reply text.
    for (int i = 0; i < 300; ++i) burst += vt::frame_bytes('R', vt::strs({"<big@example.com>"}));
    ASSERT_TRUE(peer.send_raw(burst));

    auto start = clock_type::now();
    EXPECT_EQ(filter_->play(conv), "") << "a blocked connection held up another";
    // Once the blocked write gives up, the filter is back to what it held.
    auto now = filter_->settle(baseline_, (kTimeout + 10) * 1000);
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(*now, baseline_) << robust::to_string(*now);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count();
    EXPECT_GE(took, kTimeout * 1000 - 500) << "the filter let go before its time-out";
    // The filter hung up: what it had sent before can now be read, up to the end.
    EXPECT_TRUE(peer.closed(20000));
    expect_recovered();
}

// Macro frames of 2 MiB of NULs at all seven stages, on 16 connections the
// mail server keeps open: each connection ends at its first stage beyond the
// 1 MiB its macros may take, so the filter grows by no more than the bound
// vantle.h gives per connection (a frame of 2 MiB, 1 MiB of macros, the read
// buffer), and it serves a normal conversation meanwhile.
TEST_P(HostilePeer, MacroFloodsStayWithinTheirBound) {
    constexpr long kPerConnectionKb = 2048 + 1024 + 64;
    constexpr int kConnections = 16;
    auto before = filter_->status_kb("VmRSS");
    ASSERT_TRUE(before.has_value());
    std::string flood = vt::frame_bytes('O', vt::optneg(6, 0x1ff, 0));
    for (char stage : std::string("CHMRTEN"))
        flood += vt::frame_bytes('D', std::string(1, stage) + std::string(VA_FRAME_MAX - 2, '\0'));
    std::vector<vt::MtaPeer> held;
    for (int i = 0; i < kConnections; ++i) {
        held.push_back(connect());
        // The filter hangs up at the first stage; the rest may meet a closed
        // socket.
        (void)held.back().send_raw(flood);
    }
    EXPECT_EQ(filter_->play(robust::normal_conversation()), "");
    auto after = filter_->status_kb("VmRSS");
    ASSERT_TRUE(after.has_value());
    EXPECT_LE(*after - *before, kConnections * kPerConnectionKb * kSanitizerSlack)
        << "resident " << *before << " kB before, " << *after << " kB with the floods";
    for (vt::MtaPeer &peer : held) EXPECT_TRUE(peer.closed(10000));
    held.clear();
    expect_recovered();
}

// A mail server that stops reading while the filter replaces the body with
// 8 MiB: the write runs into the time-out part-way through a frame, and the
// connection ends right there. Everything the peer then reads is body frames
// of the filter's bytes, the last perhaps cut short, and then the end: no
// frame follows the cut one, whose bytes would be taken for the rest of it.
TEST_P(HostilePeer, NoFrameFollowsABodyCutShort) {
    auto opened = filter_->connect_with_rcvbuf(4096);
    ASSERT_TRUE(opened.has_value());
    vt::MtaPeer peer = std::move(*opened);
    std::vector<step> conv = robust::normal_conversation();
    std::vector<step> upto_eoh = {conv[0], conv[2], conv[3], {'M', vt::strs({"<replace@example.com>"}), "c"},
                                  conv[5], conv[9]};
    for (const step &s : upto_eoh) {
        ASSERT_TRUE(peer.send(s.letter, s.payload));
        auto reply = peer.read(10000);
        ASSERT_TRUE(reply.has_value()) << s.letter;
        ASSERT_EQ(std::string(1, reply->letter), s.replies) << s.letter;
    }
    ASSERT_TRUE(peer.send('E'));
    // The filter reports the call's result once it has given up.
    auto said = poll_until<std::string>(
        [&] { return std::optional<std::string>(filter_->output()); },
        [](const std::string &out) { return out.find("replacebody ") != std::string::npos; },
        (kTimeout + 20) * 1000);
    ASSERT_NE(said->find("replacebody -1\n"), std::string::npos) << *said;

    std::string bytes;
    char buf[65536];
    for (;;) {
        pollfd p{peer.fd(), POLLIN, 0};
        ASSERT_GT(poll(&p, 1, 10000), 0) << "the connection did not end after " << bytes.size() << " bytes";
        ssize_t n = read(peer.fd(), buf, sizeof buf);
        if (n <= 0) break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    size_t at = 0, frames = 0;
    while (at < bytes.size()) {
        // A head cut short can only be the last thing there is.
        if (bytes.size() - at < vwire::kHeadSize) break;
        uint32_t len = vwire::get_be32(std::string_view(bytes).substr(at, vwire::kLengthSize));
        ASSERT_EQ(bytes[at + vwire::kLengthSize], 'b') << "frame " << frames << " at byte " << at;
        ASSERT_LE(len - 1, vwire::kChunkMax) << "frame " << frames << " at byte " << at;
        std::string_view payload = std::string_view(bytes).substr(at + vwire::kHeadSize, len - 1);
        ASSERT_EQ(payload.find_first_not_of('x'), std::string_view::npos)
            << "frame " << frames << " holds bytes that are not the body's";
        at += vwire::kHeadSize + payload.size();
        ++frames;
    }
    EXPECT_GT(frames, 0u);
    expect_recovered();
}

// A thousand idle connections, all served at once, then all closed: their
// threads are joined as they finish, not when a next connection comes, so
// no stack of theirs stays mapped (beyond the few the C library keeps for
// reuse). Nothing connects while the test looks. The filter's time-out is
// long enough that every connection is still there when the last one comes.
TEST(Threads, FinishedOnesLeaveNoStacksBehind) {
    constexpr int kConnections = 1000;
    constexpr int kKeptForReuse = 16;
    ASSERT_TRUE(fd_limit_raised);
    filter_process filter(socket_kind::unix_domain, 600);
    ASSERT_TRUE(filter.ready()) << filter.output();
    // Measured before any connection, so that none is still on its way out.
    auto threads_before = filter.status_kb("Threads");
    auto stacks_before = filter.stack_mappings();
    ASSERT_TRUE(threads_before.has_value() && stacks_before.has_value());
    std::vector<vt::MtaPeer> idle;
    for (int i = 0; i < kConnections; ++i) {
        auto peer = filter.connect();
        ASSERT_TRUE(peer.has_value()) << "connection " << i;
        idle.push_back(std::move(*peer));
    }
    auto serving = poll_until<long>([&] { return filter.status_kb("Threads"); },
                                    [&](long n) { return n >= *threads_before + kConnections; }, 60000);
    ASSERT_TRUE(serving.has_value());
    ASSERT_GE(*serving, *threads_before + kConnections) << "the filter did not serve them all at once";
    idle.clear();
    auto stacks = poll_until<int>([&] { return filter.stack_mappings(); },
                                  [&](int n) { return n <= *stacks_before + kKeptForReuse; }, 10000);
    ASSERT_TRUE(stacks.has_value());
    EXPECT_LE(*stacks, *stacks_before + kKeptForReuse)
        << *stacks_before << " thread stacks mapped before, " << *stacks << " after the connections closed";
    EXPECT_EQ(filter.play(robust::normal_conversation()), "");
    EXPECT_EQ(filter.stop(), std::optional<int>(0)) << filter.output();
}

// A time-out of 0 is no limit: the filter waits for the first command
// however long it takes, where a limit of 0 seconds would hang up at once.
TEST(TimeOut, ZeroWaitsForTheMailServer) {
    filter_process filter(socket_kind::unix_domain, 0);
    ASSERT_TRUE(filter.ready()) << filter.output();
    auto peer = filter.connect();
    ASSERT_TRUE(peer.has_value());
    EXPECT_TRUE(peer->silent(500)) << "the filter hung up on an idle connection";
    EXPECT_EQ(filter_process::play_on(*peer, robust::normal_conversation()), "");
    EXPECT_EQ(filter.stop(), std::optional<int>(0)) << filter.output();
}

// Commands of every kind in random order, well-formed or not, with and
// without payload, and letters in no row of the command table.
TEST_P(HostilePeer, HandlesCommandsInRandomOrder) {
    std::mt19937 rng(seed_for("random-order"));
    std::vector<step> conv = robust::normal_conversation();
    const std::vector<std::string> payloads = {
        "",
        std::string(1, '\0'),
        "x",
        vt::strs({"a", "b"}),
        std::string("C") + vt::strs({"j"}),
        vt::optneg(2, 0, 0),
        vt::optneg(6, 0xffffffff, 0xffffffff),
        std::string(300, 'p'),
        "\0\0\0",
    };
    const std::string letters = "ODCHMRLNBETUAQKZ\x01y";
    for (int c = 0; c < 150; ++c) {
        vt::MtaPeer peer = connect();
        std::string wire;
        int n = static_cast<int>(rng() % 24);
        for (int k = 0; k < n; ++k) {
            if (rng() % 3 == 0) {
                const step &s = conv[rng() % conv.size()];
                wire += vt::frame_bytes(s.letter, s.payload);
            } else {
                wire += vt::frame_bytes(letters[rng() % letters.size()], payloads[rng() % payloads.size()]);
            }
        }
        ASSERT_TRUE(peer.send_raw(wire));
        // The filter sees the end of the commands and ends the connection
        // (or ended it before, at a command it could not take).
        shutdown(peer.fd(), SHUT_WR);
        EXPECT_TRUE(peer.closed(10000)) << "connection " << c;
    }
    expect_recovered();
}

// A thread the program started before qlfi_main, with the stop signals
// blocked as vantle.h asks, leaves SIGTERM to the library: the stop is the
// graceful one, qlfi_main returns 0 and the program joins its own thread.
TEST(SignalMask, ProgramThreadStartedBeforeMainKeepsTheGracefulStop) {
    filter_process filter(socket_kind::unix_domain, kTimeout, "worker");
    ASSERT_TRUE(filter.ready()) << filter.output();
    ASSERT_EQ(filter.play(robust::normal_conversation()), "");
    EXPECT_EQ(filter.stop(), std::optional<int>(0)) << filter.output();
    EXPECT_NE(filter.output().find("worker joined\n"), std::string::npos) << filter.output();
}

INSTANTIATE_TEST_SUITE_P(Sockets, HostilePeer, ::testing::Values(socket_kind::unix_domain, socket_kind::inet),
                         kind_name);

}  // namespace
