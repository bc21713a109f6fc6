// The measured phase on epoll, for kernels without io_uring: all connections
// from one thread, one write per command (the command with the macros that
// precede it), one read per reply where the reply fits, and a share of one
// epoll_wait.
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/wire.h"
#include "load/session.h"

namespace bench {

namespace {

class epoll_loop {
  public:
    explicit epoll_loop(load_session &s) : s_(s) {}

    bool run(std::string &err) {
        ep_.reset(epoll_create1(EPOLL_CLOEXEC));
        if (!ep_.valid()) return fail(err, "epoll_create1");
        for (size_t i = 0; i < s_.size(); ++i) {
            int fd = s_.at(i).fd.get();
            (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = i;
            if (epoll_ctl(ep_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return fail(err, "epoll_ctl");
        }
        s_.start(clock_type::now());
        for (size_t i = 0; i < s_.size(); ++i)
            if (!send_step(i, err)) return false;

        epoll_event events[256];
        while (s_.active() > 0) {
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
        s_.finish(clock_type::now());
        return true;
    }

  private:
    static bool fail(std::string &err, const char *what) {
        err = std::string(what) + ": " + std::strerror(errno);
        return false;
    }

    void want_out(size_t i, bool on) {
        connection &cn = s_.at(i);
        if (cn.waiting_out == on) return;
        epoll_event ev{};
        ev.events = EPOLLIN | (on ? EPOLLOUT : 0u);
        ev.data.u64 = i;
        (void)epoll_ctl(ep_.get(), EPOLL_CTL_MOD, cn.fd.get(), &ev);
        cn.waiting_out = on;
    }

    // Sends (the rest of) the connection's current step.
    bool send_step(size_t i, std::string &err) {
        connection &cn = s_.at(i);
        const step &st = s_.current(i);
        while (cn.written < st.len) {
            ssize_t n = write(cn.fd.get(), s_.bytes_of(st) + cn.written, st.len - cn.written);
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

    bool advance(size_t i, std::string &err) {
        if (!s_.advance(i, clock_type::now())) return true;
        return send_step(i, err);
    }

    // With send_first the next command goes out as soon as the reply is
    // readable, and the reply is read and checked right after. Reading it
    // frees the server's send buffer, which wakes a server thread that
    // sleeps on its socket; once the next command has woken that thread
    // there is no one left to wake, and the generator saves a wake-up per
    // command. The server sees the same bytes in the same order, each
    // command after its reply was sent; a reply must then come in one piece.
    bool receive(size_t i, std::string &err) {
        connection &cn = s_.at(i);
        const step &due = s_.current(i);
        bool early = s_.options().send_first && cn.got == 0 && cn.written == due.len;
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
        for (;;) {
            size_t total = 0;
            if (!whole_reply(cn, pos, total, err)) return false;
            if (total == 0) break;
            const step &st = early ? due : s_.current(i);
            if (!early && cn.written < st.len) {
                err = "more replies than commands from the server";
                return false;
            }
            if (!s_.check_reply(cn.reply + pos, st, err)) return false;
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
        drop_replies(cn, pos);
        return true;
    }

    load_session &s_;
    unique_fd ep_;
};

}  // namespace

bool run_epoll(load_session &s, std::string &err) {
    return epoll_loop(s).run(err);
}

}  // namespace bench
