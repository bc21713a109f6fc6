// What the generator's event loops share: the connections of a measured
// run, the conversation they repeat, the check of every reply and the
// round-trip histogram. A loop moves bytes; the session says what is due.
#ifndef BENCH_LOAD_SESSION_H
#define BENCH_LOAD_SESSION_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "load/conversation.h"
#include "load/latency.h"
#include "load/run.h"

namespace bench {

using clock_type = std::chrono::steady_clock;

// Longest silence of the server before a run is given up.
inline constexpr int kStallMs = 10000;
// Room for the replies of one connection: one reply, or two when the next
// command went out before the due reply was read.
inline constexpr size_t kReplyMax = 256;

struct connection {
    unique_fd fd;
    size_t step = 0;     // index into the message's steps
    size_t written = 0;  // bytes of the current step sent
    size_t got = 0;      // reply bytes received
    unsigned char reply[kReplyMax];
    clock_type::time_point sent;  // when the current step started
    long messages = 0;
    bool waiting_out = false;  // the epoll loop waits for room to write
    bool done = false;
};

class load_session {
  public:
    load_session(const conversation &c, const load_options &opt, std::vector<connection> &conns)
        : c_(c), opt_(opt), conns_(conns) {}

    // Every connection starts its first message now.
    void start(clock_type::time_point now);
    void finish(clock_type::time_point now) { end_ = now; }

    [[nodiscard]] const load_options &options() const { return opt_; }
    [[nodiscard]] size_t size() const { return conns_.size(); }
    [[nodiscard]] connection &at(size_t i) { return conns_[i]; }
    [[nodiscard]] size_t active() const { return active_; }
    // The current step of connection i and its bytes.
    [[nodiscard]] const step &current(size_t i) const { return c_.message[conns_[i].step]; }
    [[nodiscard]] const unsigned char *bytes_of(const step &s) const { return c_.data.data() + s.offset; }

    // The reply frame at `frame` (whole, kFrameHead bytes at least) answers
    // step `due` of connection i; false with err when it is not the reply
    // that step waits for.
    [[nodiscard]] bool check_reply(const unsigned char *frame, const step &due, std::string &err) const;

    // The current step's reply is in: records its round trip and moves on
    // to the next step, the next message or the end of the connection.
    // True when connection i has a step to send.
    bool advance(size_t i, clock_type::time_point now);

    [[nodiscard]] double elapsed_s() const { return std::chrono::duration<double>(end_ - start_).count(); }
    [[nodiscard]] uint64_t messages() const { return messages_; }
    [[nodiscard]] const latency_histogram &latencies() const { return latencies_; }

  private:
    const conversation &c_;
    const load_options &opt_;
    std::vector<connection> &conns_;
    latency_histogram latencies_;
    size_t active_ = 0;
    uint64_t messages_ = 0;
    clock_type::time_point start_, until_, end_;
};

// The whole reply frame at `pos` of cn.reply: its size, or 0 when it has
// not all come in yet. False with err for a length no reply can have.
[[nodiscard]] bool whole_reply(const connection &cn, size_t pos, size_t &size, std::string &err);
// Forgets the first n bytes of cn.reply (replies taken).
void drop_replies(connection &cn, size_t n);

// The measured phase on epoll, one write and one read per command.
[[nodiscard]] bool run_epoll(load_session &s, std::string &err);

// The measured phase on io_uring: every send and receive of a round of
// replies goes to the kernel in one system call. `unavailable` is set when
// this kernel or build has no io_uring; the caller then runs run_epoll.
[[nodiscard]] bool run_uring(load_session &s, std::string &err, bool &unavailable);

}  // namespace bench

#endif
