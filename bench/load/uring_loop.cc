// The measured phase on io_uring. Each connection always has one receive
// waiting in the ring; when a reply completes it, the next command's send
// and the next receive are queued, and one io_uring_enter hands the kernel
// everything queued while it waits for the next completions. Under load a
// single system call thus serves the replies of many connections, and even
// with one connection a command costs one system call where a plain write
// and read cost two: the generator stays well under the server's CPU per
// message, so what is measured is the server. The clock is read once per
// round of completions.
#include <liburing.h>

#include <cerrno>
#include <cstring>

#include "common/wire.h"
#include "load/session.h"

namespace bench {

namespace {

// user_data of a ring entry: the connection's index and what the entry does.
constexpr uint64_t kSendBit = 1;

class ring_owner {
  public:
    ~ring_owner() {
        if (open_) io_uring_queue_exit(&ring_);
    }
    // Sets the ring up with completions run only when this thread waits for
    // them (no interrupting task work); older kernels get a plain ring.
    int open(unsigned entries) {
        io_uring_params p{};
        p.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
        int r = io_uring_queue_init_params(entries, &ring_, &p);
        if (r == -EINVAL) {
            p = io_uring_params{};
            r = io_uring_queue_init_params(entries, &ring_, &p);
        }
        open_ = r == 0;
        return r;
    }
    io_uring *get() { return &ring_; }

  private:
    io_uring ring_{};
    bool open_ = false;
};

class uring_loop {
  public:
    explicit uring_loop(load_session &s) : s_(s) {}

    bool run(std::string &err, bool &unavailable) {
        // A receive and a send per connection at most, plus room to spare.
        unsigned entries = 16;
        while (entries < 2 * s_.size() + 8) entries *= 2;
        if (int r = ring_.open(entries); r < 0) {
            unavailable = true;
            err = std::string("io_uring: ") + std::strerror(-r);
            return false;
        }
        s_.start(clock_type::now());
        for (size_t i = 0; i < s_.size(); ++i) {
            queue_send(i);
            queue_receive(i);
        }
        while (s_.active() > 0) {
            __kernel_timespec limit{kStallMs / 1000, 0};
            io_uring_cqe *cqe = nullptr;
            int r = io_uring_submit_and_wait_timeout(ring_.get(), &cqe, 1, &limit, nullptr);
            if (r == -ETIME) {
                err = "no reply from the server for 10 seconds";
                return false;
            }
            if (r < 0 && r != -EINTR) {
                err = std::string("io_uring_enter: ") + std::strerror(-r);
                return false;
            }
            auto now = clock_type::now();
            unsigned head = 0;
            unsigned seen = 0;
            bool ok = true;
            io_uring_for_each_cqe(ring_.get(), head, cqe) {
                ++seen;
                if (ok) ok = completed(cqe->user_data, cqe->res, now, err);
            }
            io_uring_cq_advance(ring_.get(), seen);
            if (!ok) return false;
        }
        s_.finish(clock_type::now());
        return true;
    }

  private:
    io_uring_sqe *entry() {
        io_uring_sqe *sqe = io_uring_get_sqe(ring_.get());
        if (sqe == nullptr) {
            // Full: hand what is queued to the kernel and take a fresh entry.
            (void)io_uring_submit(ring_.get());
            sqe = io_uring_get_sqe(ring_.get());
        }
        return sqe;
    }

    // The rest of the current step in one send. MSG_WAITALL makes the kernel
    // finish a send the socket could not take at once, so a successful send
    // posts nothing and costs the loop nothing; only a failure comes back.
    void queue_send(size_t i) {
        connection &cn = s_.at(i);
        const step &st = s_.current(i);
        io_uring_sqe *sqe = entry();
        io_uring_prep_send(sqe, cn.fd.get(), s_.bytes_of(st) + cn.written, st.len - cn.written,
                           MSG_NOSIGNAL | MSG_WAITALL);
        sqe->flags |= IOSQE_CQE_SKIP_SUCCESS;
        io_uring_sqe_set_data64(sqe, (static_cast<uint64_t>(i) << 1) | kSendBit);
        cn.written = st.len;
    }

    void queue_receive(size_t i) {
        connection &cn = s_.at(i);
        io_uring_sqe *sqe = entry();
        io_uring_prep_recv(sqe, cn.fd.get(), cn.reply + cn.got, kReplyMax - cn.got, 0);
        // The reply cannot be there yet: wait for it without trying first.
        sqe->ioprio |= IORING_RECVSEND_POLL_FIRST;
        io_uring_sqe_set_data64(sqe, static_cast<uint64_t>(i) << 1);
    }

    bool completed(uint64_t data, int res, clock_type::time_point now, std::string &err) {
        auto i = static_cast<size_t>(data >> 1);
        if ((data & kSendBit) != 0) {
            err = std::string("send: ") + std::strerror(-res);
            return false;
        }
        if (res < 0) {
            if (res == -EINTR || res == -EAGAIN) {
                queue_receive(i);
                return true;
            }
            err = std::string("recv: ") + std::strerror(-res);
            return false;
        }
        if (res == 0) {
            err = "the server closed a connection in the middle of a message";
            return false;
        }
        connection &cn = s_.at(i);
        cn.got += static_cast<size_t>(res);
        size_t pos = 0;
        bool more = true;
        for (;;) {
            size_t total = 0;
            if (!whole_reply(cn, pos, total, err)) return false;
            if (total == 0) break;
            if (pos > 0) {
                // One command is out at a time: a second reply has no command.
                err = "more replies than commands from the server";
                return false;
            }
            if (!s_.check_reply(cn.reply + pos, s_.current(i), err)) return false;
            pos += total;
            more = s_.advance(i, now);
            if (more) queue_send(i);
        }
        drop_replies(cn, pos);
        if (more) queue_receive(i);
        return true;
    }

    load_session &s_;
    ring_owner ring_;
};

}  // namespace

bool run_uring(load_session &s, std::string &err, bool &unavailable) {
    return uring_loop(s).run(err, unavailable);
}

}  // namespace bench
