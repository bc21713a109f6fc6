// The measured phase runs all connections from one thread on epoll, so that
// the load generator itself costs as little CPU as possible on a small
// machine: the server under test and the generator share its cores. Per
// answered command it makes one write (the command with the macros that
// precede it, built once for the whole run), one read (the reply fits the
// connection's reply buffer) and one clock reading (the reply's arrival is
// also the next command's start), and a share of one epoll_wait; nothing is
// allocated once the connections are open.
#include "load/run.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "common/server_process.h"
#include "common/unique_fd.h"
#include "load/conversation.h"
#include "load/latency.h"

namespace bench {

namespace {

using clock_type = std::chrono::steady_clock;
constexpr auto kSetupLimit = std::chrono::milliseconds(10000);
constexpr int kStallMs = 10000;
constexpr size_t kReplyMax = 256;

double own_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct connection {
    unique_fd fd;
    size_t step = 0;     // index into the message's steps
    size_t written = 0;  // bytes of the current step sent
    size_t got = 0;      // reply bytes received
    unsigned char reply[kReplyMax];
    clock_type::time_point sent;  // when the current step started
    long messages = 0;
    bool waiting_out = false;
    bool done = false;
};

// Runs steps [first, last) on a blocking connection.
bool run_blocking(int fd, const conversation &c, const std::vector<step> &steps, std::string &err) {
    for (const step &s : steps) {
        if (!write_all(fd, c.data.data() + s.offset, s.len, kSetupLimit, err)) return false;
        if (s.expect != 0 && !read_reply(fd, s.expect, kSetupLimit, err)) return false;
    }
    return true;
}

class load_loop {
  public:
    load_loop(const conversation &c, const load_options &opt, std::vector<connection> &conns)
        : c_(c), opt_(opt), conns_(conns) {}

    bool run(std::string &err) {
        ep_.reset(epoll_create1(EPOLL_CLOEXEC));
        if (!ep_.valid()) return fail(err, "epoll_create1");
        for (size_t i = 0; i < conns_.size(); ++i) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = i;
            if (epoll_ctl(ep_.get(), EPOLL_CTL_ADD, conns_[i].fd.get(), &ev) != 0)
                return fail(err, "epoll_ctl");
        }
        start_ = clock_type::now();
        until_ = start_ + std::chrono::duration_cast<clock_type::duration>(
                              std::chrono::duration<double>(opt_.seconds));
        active_ = conns_.size();
        for (size_t i = 0; i < conns_.size(); ++i) {
            conns_[i].sent = start_;
            if (!send_step(i, err)) return false;
        }

        epoll_event events[256];
        while (active_ > 0) {
            int n = epoll_wait(ep_.get(), events, 256, kStallMs);
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(err, "epoll_wait");
            }
            if (n == 0) {
                err = "no reply from the server for 10 seconds";
                return false;
            }
            for (int k = 0; k < n; ++k) {
                auto i = static_cast<size_t>(events[k].data.u64);
                if ((events[k].events & EPOLLOUT) && !send_step(i, err)) return false;
                if ((events[k].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) && !receive(i, err)) return false;
            }
        }
        end_ = clock_type::now();
        return true;
    }

    [[nodiscard]] double elapsed_s() const { return std::chrono::duration<double>(end_ - start_).count(); }
    [[nodiscard]] uint64_t messages() const { return messages_; }
    [[nodiscard]] const latency_histogram &latencies() const { return latencies_; }

  private:
    static bool fail(std::string &err, const char *what) {
        err = std::string(what) + ": " + std::strerror(errno);
        return false;
    }

    void want_out(size_t i, bool on) {
        connection &cn = conns_[i];
        if (cn.waiting_out == on) return;
        epoll_event ev{};
        ev.events = EPOLLIN | (on ? EPOLLOUT : 0u);
        ev.data.u64 = i;
        (void)epoll_ctl(ep_.get(), EPOLL_CTL_MOD, cn.fd.get(), &ev);
        cn.waiting_out = on;
    }

    // Sends (the rest of) the connection's current step.
    bool send_step(size_t i, std::string &err) {
        connection &cn = conns_[i];
        const step &s = c_.message[cn.step];
        while (cn.written < s.len) {
            ssize_t n = write(cn.fd.get(), c_.data.data() + s.offset + cn.written, s.len - cn.written);
            if (n > 0) {
                cn.written += static_cast<size_t>(n);
            } else if (n < 0 && errno == EAGAIN) {
                want_out(i, true);
                return true;
            } else if (n < 0 && errno != EINTR) {
                return fail(err, "write");
            }
        }
        want_out(i, false);
        return true;
    }

    // With send_first the next command goes out as soon as the reply is
    // readable, and the reply is read and checked right after. Reading it
    // frees the server's send buffer, which wakes a server thread that
    // sleeps on its socket; once the next command has woken that thread
    // there is no one left to wake, and the generator saves a wake-up per
    // command. The server sees the same bytes in the same order, each
    // command after its reply was sent; a reply must then come in one piece.
    bool receive(size_t i, std::string &err) {
        connection &cn = conns_[i];
        const size_t due = cn.step;
        bool early = opt_.send_first && cn.got == 0 && cn.written == c_.message[due].len;
        if (early && !advance(i, err)) return false;
        ssize_t n = read(cn.fd.get(), cn.reply + cn.got, kReplyMax - cn.got);
        if (n < 0) {
            if (!early && (errno == EAGAIN || errno == EINTR)) return true;
            return fail(err, "read");
        }
        if (n == 0) {
            err = "the server closed a connection in the middle of a message";
            return false;
        }
        cn.got += static_cast<size_t>(n);
        // Once the next command is out, its reply may arrive in the same
        // read as the one due.
        size_t pos = 0;
        while (cn.got - pos >= kFrameHead) {
            size_t total = frame_size(cn.reply + pos);
            if (total < kFrameHead || total > kReplyMax) {
                err = "reply frame of impossible length";
                return false;
            }
            if (cn.got - pos < total) break;
            const step &s = c_.message[early ? due : cn.step];
            if (!early && cn.written < s.len) {
                err = "more replies than commands from the server";
                return false;
            }
            if (static_cast<char>(cn.reply[pos + 4]) != s.expect) {
                err = std::string("reply '") + static_cast<char>(cn.reply[pos + 4]) + "' where '" + s.expect +
                      "' was due";
                return false;
            }
            pos += total;
            if (early)
                early = false;
            else if (!advance(i, err))
                return false;
        }
        if (early) {
            err = "a reply came in pieces (the generator sends the next command once a reply is readable)";
            return false;
        }
        if (pos > 0) {
            std::memmove(cn.reply, cn.reply + pos, cn.got - pos);
            cn.got -= pos;
        }
        return true;
    }

    // The current step's reply is in: records its round trip and starts the
    // next step, the next message or the end of the connection.
    bool advance(size_t i, std::string &err) {
        connection &cn = conns_[i];
        auto now = clock_type::now();
        latencies_.record(static_cast<uint64_t>(std::chrono::nanoseconds(now - cn.sent).count()));
        cn.sent = now;
        cn.written = 0;
        if (++cn.step < c_.message.size()) return send_step(i, err);

        cn.step = 0;
        ++cn.messages;
        ++messages_;
        bool more = opt_.messages > 0 ? cn.messages < opt_.messages : now < until_;
        if (more) return send_step(i, err);
        cn.done = true;
        --active_;
        return true;
    }

    const conversation &c_;
    const load_options &opt_;
    std::vector<connection> &conns_;
    unique_fd ep_;
    latency_histogram latencies_;
    size_t active_ = 0;
    uint64_t messages_ = 0;
    clock_type::time_point start_, until_, end_;
};

}  // namespace

bool run_load(const endpoint &where, const load_options &opt, load_result &out, std::string &err) {
    if (opt.conns == 0) {
        err = "no connections asked for";
        return false;
    }
    (void)raise_nofile(static_cast<long>(opt.conns) + 64);
    const conversation c = build_conversation(opt.body_bytes);
    const std::vector<step> warmup = c.message;

    std::vector<connection> conns(opt.conns);
    for (connection &cn : conns) {
        cn.fd = where.connect(err);
        if (!cn.fd.valid()) return false;
        if (!run_blocking(cn.fd.get(), c, c.opening, err) || !run_blocking(cn.fd.get(), c, warmup, err))
            return false;
        int fl = fcntl(cn.fd.get(), F_GETFL);
        (void)fcntl(cn.fd.get(), F_SETFL, fl | O_NONBLOCK);
    }

    // The histogram is too large for the stack of a small thread.
    auto loop = std::make_unique<load_loop>(c, opt, conns);
    double cpu0 = opt.server_pid > 0 ? process_cpu_seconds(opt.server_pid) : -1;
    double own0 = own_cpu_seconds();
    if (!loop->run(err)) return false;
    double cpu1 = opt.server_pid > 0 ? process_cpu_seconds(opt.server_pid) : -1;
    out.own_cpu_s = own_cpu_seconds() - own0;
    out.server_cpu_s = cpu0 >= 0 && cpu1 >= 0 ? cpu1 - cpu0 : -1;
    out.elapsed_s = loop->elapsed_s();
    out.messages = loop->messages();
    out.round_trips = loop->latencies().count();
    out.p50_us = loop->latencies().quantile_ns(0.50) / 1000.0;
    out.p99_us = loop->latencies().quantile_ns(0.99) / 1000.0;

    if (opt.messages > 0 && out.messages != static_cast<uint64_t>(opt.messages) * opt.conns) {
        err = "message count mismatch";
        return false;
    }
    for (connection &cn : conns) {
        const step &q = c.quit;
        (void)write(cn.fd.get(), c.data.data() + q.offset, q.len);
        cn.fd.reset();
    }
    return true;
}

std::string format_result(const load_result &r) {
    char line[512];
    std::snprintf(line, sizeof line,
                  "msgs=%llu rtts=%llu secs=%.3f msgs_per_s=%.1f rtts_per_s=%.1f p50_us=%.1f p99_us=%.1f "
                  "server_cpu_s=%.3f server_cpu_us_per_msg=%.1f own_cpu_s=%.3f own_cpu_us_per_msg=%.1f",
                  static_cast<unsigned long long>(r.messages), static_cast<unsigned long long>(r.round_trips),
                  r.elapsed_s, r.msgs_per_s(), r.rtts_per_s(), r.p50_us, r.p99_us, r.server_cpu_s,
                  r.server_cpu_us_per_msg(), r.own_cpu_s, r.own_cpu_us_per_msg());
    return line;
}

}  // namespace bench
