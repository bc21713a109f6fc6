// Command framing on real sockets: frames in both directions, the read
// failure codes, one deadline per frame, the per-thread read buffer, and
// writes that are partial, blocked, to a closed peer or to a pipe.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "internal/transport.h"
#include "mta_peer.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

struct Read {
    char cmd = 0;
    size_t len = 0;
    std::optional<std::string> payload;  // nullopt for a NULL result
};

Read rd(int sd, long sec, long usec = 0) {
    struct timeval tv {};
    tv.tv_sec = sec;
    tv.tv_usec = usec;
    Read r;
    r.len = 12345;
    char *p = va_rd_cmd(sd, &tv, &r.cmd, &r.len, "t");
    if (p != nullptr) {
        r.payload.emplace(p, r.len);
        // Every payload is followed by a NUL that is not part of it.
        EXPECT_EQ(p[r.len], '\0');
    }
    return r;
}

int wr(int sd, char letter, std::string_view payload, long sec = 5, long usec = 0) {
    struct timeval tv {};
    tv.tv_sec = sec;
    tv.tv_usec = usec;
    return va_wr_cmd(sd, &tv, letter, payload.empty() ? nullptr : payload.data(), payload.size());
}

class Framing : public testing::Test {
  protected:
    void SetUp() override { va_rd_reset(); }
    void TearDown() override {
        va_rd_reset();
        va_run_reset();
    }
};

TEST_F(Framing, FramesTravelBothWaysAndSeveralArriveInOneWrite) {
    auto [fd, peer] = vt::socket_pair();
    ASSERT_GE(fd, 0);
    std::string big(65535, 'x');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    // A second chunk larger than the read buffer lands in the first one's
    // block: nothing of the first may show through.
    std::string second(9000, 'y');
    std::string script = vt::frame_bytes('O', vt::optneg(6, 0, 0)) + vt::frame_bytes('A', "") +
                         vt::frame_bytes('B', big) + vt::frame_bytes('B', second) +
                         vt::frame_bytes('L', vt::strs({"Subject", "hi"}));
    // clang 14 cannot capture a structured binding: the lambdas here take a
    // reference to it instead.
    std::thread writer([&peer = peer, &script] { ASSERT_TRUE(peer.send_raw(script)); });

    Read o = rd(fd, 5);
    EXPECT_EQ(o.cmd, 'O');
    EXPECT_EQ(o.payload, vt::optneg(6, 0, 0));
    Read a = rd(fd, 5);
    EXPECT_EQ(a.cmd, 'A');
    EXPECT_EQ(a.len, 0u);
    EXPECT_FALSE(a.payload.has_value());
    Read b = rd(fd, 5);
    EXPECT_EQ(b.cmd, 'B');
    EXPECT_EQ(b.payload, big);
    Read b2 = rd(fd, 5);
    EXPECT_EQ(b2.cmd, 'B');
    EXPECT_EQ(b2.payload, second);
    Read l = rd(fd, 5);
    EXPECT_EQ(l.cmd, 'L');
    EXPECT_EQ(l.payload, vt::strs({"Subject", "hi"}));
    writer.join();

    ASSERT_EQ(wr(fd, 'c', ""), 0);
    ASSERT_EQ(wr(fd, 'y', vt::strs({"550 5.7.1 no"})), 0);
    EXPECT_EQ(peer.read(), (vt::Frame{'c', ""}));
    EXPECT_EQ(peer.read(), (vt::Frame{'y', vt::strs({"550 5.7.1 no"})}));
    close(fd);
}

TEST_F(Framing, ReadFailuresHaveDistinctCodesBelow32) {
    struct Case {
        const char *name;
        std::string bytes;
        bool hang_up;
        char code;
        const char *log;  // nullptr: nothing logged
    };
    const Case cases[] = {
        {"end of file before a frame", "", true, VA_RD_EOF, nullptr},
        {"end of file inside the length", std::string("\0\0", 2), true, VA_RD_EOF, nullptr},
        {"end of file inside the payload", vt::be32(11) + "Mabc", true, VA_RD_EOF, nullptr},
        // A bad length is judged before the letter arrives: the peer
        // stays silent after it, and the read must not wait for more.
        {"length 0", vt::be32(0), false, VA_RD_BADLEN, "t: va_rd_cmd: frame length 0 out of range"},
        {"length above the cap", vt::be32(VA_FRAME_MAX + 1), false, VA_RD_BADLEN,
         "t: va_rd_cmd: frame length 2097153 out of range"},
        {"length with the top bit", vt::be32(0x80000001u), false, VA_RD_BADLEN,
         "t: va_rd_cmd: frame length 2147483649 out of range"},
        {"nothing arrives", "", false, VA_RD_TIMEOUT, "t: va_rd_cmd: timeout"},
        {"half a payload arrives", vt::be32(11) + "Mabc", false, VA_RD_TIMEOUT, "t: va_rd_cmd: timeout"},
    };
    static_assert(VA_RD_EOF < 32 && VA_RD_TIMEOUT < 32 && VA_RD_IOERR < 32 && VA_RD_BADLEN < 32 &&
                  VA_RD_NOMEM < 32 && VA_RD_STOPPED < 32);
    // A blocking socket waits in recv() with its receive time-out; a
    // non-blocking one is polled. Both end alike.
    for (bool nonblocking : {false, true}) {
        SCOPED_TRACE(nonblocking ? "non-blocking socket" : "blocking socket");
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            et::LogCapture logs;
            va_rd_reset();
            auto [fd, peer] = vt::socket_pair();
            if (nonblocking) {
                ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
            }
            ASSERT_TRUE(peer.send_raw(c.bytes));
            if (c.hang_up) peer.close();
            Read r = rd(fd, 0, 200000);
            EXPECT_EQ(r.cmd, c.code);
            EXPECT_FALSE(r.payload.has_value());
            EXPECT_EQ(r.len, 0u);
            if (c.log != nullptr) {
                EXPECT_EQ(logs.lines(), (std::vector<et::LogLine>{{LOG_ERR, c.log}}));
            } else {
                EXPECT_TRUE(logs.lines().empty());
            }
            close(fd);
        }
    }
}

// A payload is lent where it lies in the read buffer, and the NUL after it
// covers the next frame's first byte until the next read puts it back.
TEST_F(Framing, TheByteUnderAPayloadsNulIsPutBack) {
    et::LogCapture logs;
    auto [fd, peer] = vt::socket_pair();
    ASSERT_TRUE(peer.send_raw(vt::frame_bytes('H', "abc") + vt::be32(0x80000001u)));
    Read h = rd(fd, 5);
    EXPECT_EQ(h.cmd, 'H');
    EXPECT_EQ(h.payload, "abc");
    Read bad = rd(fd, 0, 200000);
    EXPECT_EQ(bad.cmd, VA_RD_BADLEN);
    EXPECT_EQ(logs.lines(),
              (std::vector<et::LogLine>{{LOG_ERR, "t: va_rd_cmd: frame length 2147483649 out of range"}}));
    close(fd);
}

TEST_F(Framing, FrameAtTheCapIsAccepted) {
    auto [fd, peer] = vt::socket_pair();
    std::string payload(VA_FRAME_MAX - 1, 'b');
    payload.back() = 'e';
    std::thread writer([&peer = peer, &payload] { ASSERT_TRUE(peer.send('B', payload)); });
    Read r = rd(fd, 10);
    writer.join();
    EXPECT_EQ(r.cmd, 'B');
    ASSERT_TRUE(r.payload.has_value());
    EXPECT_EQ(r.payload->size(), size_t{VA_FRAME_MAX - 1});
    EXPECT_TRUE(*r.payload == payload);
    close(fd);
}

TEST_F(Framing, DeadlineCoversTheWholeFrameNotEachByte) {
    et::LogCapture logs;
    auto [fd, peer] = vt::socket_pair();
    std::atomic<bool> done{false};
    // One byte every 50 ms: each read would be well inside a per-call limit
    // of 400 ms, but the frame as a whole never completes within it.
    std::thread dripper([&, &peer = peer] {
        std::string frame = vt::frame_bytes('H', std::string(40, 'h'));
        for (char ch : frame) {
            if (done) break;
            if (!peer.send_raw(std::string_view(&ch, 1))) break;
            std::this_thread::sleep_for(50ms);
        }
    });
    auto start = clock_type::now();
    Read r = rd(fd, 0, 400000);
    auto took = clock_type::now() - start;
    done = true;
    dripper.join();
    EXPECT_EQ(r.cmd, VA_RD_TIMEOUT);
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 1500ms);
    EXPECT_EQ(logs.lines(), (std::vector<et::LogLine>{{LOG_ERR, "t: va_rd_cmd: timeout"}}));
    close(fd);
}

// The socket's receive time-out follows the limit of each read: a shorter
// limit after a long one is kept, and so is "no limit" after it.
TEST_F(Framing, EachReadWaitsForItsOwnLimit) {
    auto [fd, peer] = vt::socket_pair();
    ASSERT_TRUE(peer.send_raw(vt::frame_bytes('H', "a")));
    EXPECT_EQ(rd(fd, 30).cmd, 'H');
    auto start = clock_type::now();
    EXPECT_EQ(rd(fd, 0, 200000).cmd, VA_RD_TIMEOUT);
    auto took = clock_type::now() - start;
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 5s);

    va_rd_reset();
    auto [fd2, peer2] = vt::socket_pair();
    ASSERT_TRUE(peer2.send_raw(vt::frame_bytes('H', "b")));
    EXPECT_EQ(rd(fd2, 0, 100000).cmd, 'H');
    std::thread late([&peer2 = peer2] {
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(peer2.send_raw(vt::frame_bytes('M', "c")));
    });
    char cmd = 0;
    size_t len = 0;
    EXPECT_NE(va_rd_cmd(fd2, nullptr, &cmd, &len, "t"), nullptr);  // no limit: waits past 100 ms
    EXPECT_EQ(cmd, 'M');
    late.join();
    close(fd);
    close(fd2);
}

TEST_F(Framing, StopRequestEndsAWaitingRead) {
    auto [fd, peer] = vt::socket_pair();
    ASSERT_GE(va_wake_fd(), 0);
    std::thread stopper([] {
        std::this_thread::sleep_for(100ms);
        va_stop_vantles(2);
    });
    auto start = clock_type::now();
    Read r = rd(fd, 30);
    stopper.join();
    EXPECT_EQ(r.cmd, VA_RD_STOPPED);
    EXPECT_LT(clock_type::now() - start, 5s);
    close(fd);
}

TEST_F(Framing, BufferedBytesNeverReachAnotherConnection) {
    auto [fd1, peer1] = vt::socket_pair();
    auto [fd2, peer2] = vt::socket_pair();
    ASSERT_TRUE(peer1.send_raw(vt::frame_bytes('H', "one") + vt::frame_bytes('H', "stale")));
    ASSERT_TRUE(peer2.send('M', "two"));
    EXPECT_EQ(rd(fd1, 1).payload, "one");
    // Another descriptor on the same thread: the leftovers of the first are
    // not served from it.
    EXPECT_EQ(rd(fd2, 1).payload, "two");
    close(fd2);

    // A new connection that gets the closed descriptor's number back, after
    // the reset that the transport and va_clr_ctx do.
    ASSERT_TRUE(peer1.send_raw(vt::frame_bytes('H', "one") + vt::frame_bytes('H', "stale")));
    EXPECT_EQ(rd(fd1, 1).payload, "one");
    close(fd1);
    va_rd_reset();
    auto [fd3, peer3] = vt::socket_pair();
    ASSERT_TRUE(peer3.send('C', "fresh"));
    Read r = rd(fd3, 1);
    EXPECT_EQ(r.cmd, 'C');
    EXPECT_EQ(r.payload, "fresh");
    close(fd3);
}

TEST_F(Framing, LargeWriteCompletesAcrossPartialWrites) {
    auto [fd, peer] = vt::socket_pair();
    std::string payload(4 * 1024 * 1024, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i % 251);
    std::optional<vt::Frame> got;
    std::thread reader([&, &peer = peer] {
        std::this_thread::sleep_for(100ms);  // let the socket buffer fill first
        got = peer.read(10000);
    });
    EXPECT_EQ(wr(fd, 'b', payload, 10), 0);
    reader.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->letter, 'b');
    EXPECT_TRUE(got->payload == payload);
    close(fd);
}

TEST_F(Framing, WriteFailsWhenThePeerStopsReadingOrHasGone) {
    auto [fd, peer] = vt::socket_pair();
    std::string payload(4 * 1024 * 1024, 'z');
    auto start = clock_type::now();
    EXPECT_NE(wr(fd, 'b', payload, 0, 300000), 0);
    auto took = clock_type::now() - start;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
    close(fd);

    // A closed peer: the write fails and the process gets no SIGPIPE (its
    // default action would end this test program).
    signal(SIGPIPE, SIG_DFL);
    auto [fd2, peer2] = vt::socket_pair();
    peer2.close();
    EXPECT_NE(wr(fd2, 'c', ""), 0);
    close(fd2);
}

TEST_F(Framing, WritesToAPipeAndRefusesAnUnframeableLength) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    vt::MtaPeer reader(p[0]);
    ASSERT_EQ(wr(p[1], 'y', vt::strs({"421 4.3.0 later"})), 0);
    EXPECT_EQ(reader.read(), (vt::Frame{'y', vt::strs({"421 4.3.0 later"})}));

    // The length field counts the letter: a payload of 2^32-1 bytes cannot
    // be framed and nothing is written (the buffer is never touched).
    char small[1] = {'x'};
    struct timeval tv {
        1, 0
    };
    EXPECT_NE(va_wr_cmd(p[1], &tv, 'b', small, 0xffffffffu), 0);
    close(p[1]);
    char ch;
    EXPECT_EQ(read(reader.fd(), &ch, 1), 0);  // end of file, no bytes before it
}

}  // namespace
