// Command framing on a connection's socket; the frame layout itself is the
// codec's (wire/codec.h).
//
// Reads go through a small buffer that belongs to the calling thread, which
// is the connection's thread: mail servers send many small commands, often
// several back to back, and one read() per frame or better is what keeps the
// system-call count per command low. The buffer remembers the descriptor it
// was filled from and is thrown away when another one is read, when
// va_rd_reset() is called (connection start and end), and after any read
// failure, because a descriptor number is reused by the next connection. It
// is allocated on first use and freed on reset, so an idle thread holds no
// buffer at all.
//
// A payload is handed out where it lies: in the buffer, or, when it is
// larger than the buffer, in a block of the thread's that is kept for the
// next large payload of the connection. Either stays put until the thread's
// next read, so a command costs no allocation. The NUL after a payload in
// the buffer covers the first byte of the next frame until then; that byte
// is put back first thing on the next read.
//
// Both directions work against one deadline for the whole frame: a peer that
// drips a byte at a time is cut off when the time is up, not after every
// byte. The clock is read only once a frame has to wait: a command that is
// already there, or a reply the socket takes at once, reads no clock at all.
// Every wait also watches the transport's wake-up pipe, so that a request to
// end all connections (run state 2) interrupts a waiting read or write at
// once.
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

#include "internal/alloc.h"
#include "internal/log.h"
#include "internal/transport.h"
#include "wire/codec.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr size_t RD_BUF_SIZE = 8 * 1024;
// A large-payload block up to this size is kept for the connection's next
// one (body chunks come one after another); a larger one goes at the next
// read.
constexpr size_t LARGE_KEEP = 256 * 1024;
constexpr size_t FRAME_LENGTH = vwire::kLengthSize;
constexpr size_t FRAME_HEAD = vwire::kHeadSize;
constexpr size_t NOTHING_HELD = SIZE_MAX;

using block_ptr = std::unique_ptr<char, va_free_deleter>;

struct read_buffer {
    int sd = -1;
    // RD_BUF_SIZE bytes and one more, for the NUL after a payload that ends
    // where the buffer ends.
    std::unique_ptr<unsigned char[]> data;
    size_t start = 0;  // first unread byte
    size_t end = 0;    // one past the last buffered byte
    // The buffered byte under the NUL after the last payload handed out.
    size_t held_at = NOTHING_HELD;
    unsigned char held = 0;
    block_ptr large;  // payloads larger than the buffer
    size_t large_size = 0;

    size_t avail() const { return end - start; }
    // The last payload handed out is no longer in use.
    void give_back() {
        if (held_at != NOTHING_HELD) data[held_at] = held;
        held_at = NOTHING_HELD;
        if (large_size > LARGE_KEEP) {
            large.reset();
            large_size = 0;
        }
    }
    void drop() {
        data.reset();
        large.reset();
        large_size = 0;
        held_at = NOTHING_HELD;
        sd = -1;
        start = end = 0;
    }
};

thread_local read_buffer rdbuf;

// A deadline that cannot overflow: absurdly long limits are cut to a year,
// and a missing limit waits for ever. It starts at the first wait: reading
// the clock before would only cost time on the path that never waits.
class deadline {
  public:
    explicit deadline(const struct timeval *limit) {
        if (limit == nullptr) return;
        bounded_ = true;
        constexpr int64_t year = 366LL * 24 * 3600;
        int64_t sec = std::clamp<int64_t>(limit->tv_sec, 0, year);
        int64_t usec = std::clamp<int64_t>(limit->tv_usec, 0, 999999);
        if (limit->tv_sec < 0) usec = 0;
        span_ = std::chrono::seconds(sec) + std::chrono::microseconds(usec);
    }
    // Milliseconds left for poll(): -1 for no limit, 0 once passed (poll
    // then still reports what is ready right now).
    int poll_ms() {
        if (!bounded_) return -1;
        clock_type::duration left = span_;
        if (started_) {
            left = at_ - clock_type::now();
        } else {
            started_ = true;
            at_ = clock_type::now() + span_;
        }
        if (left <= clock_type::duration::zero()) return 0;
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
    }
    bool passed() const { return bounded_ && started_ && clock_type::now() >= at_; }

  private:
    bool bounded_ = false;
    bool started_ = false;
    clock_type::duration span_{};
    clock_type::time_point at_{};
};

enum class wait_result { ready, timeout, stopped, error };

// Waits until sd is ready for `events`, the deadline passes, or the
// transport asks every connection to end.
wait_result wait_for(int sd, short events, deadline &dl) {
    int wake = va_wake_fd();
    for (;;) {
        struct pollfd fds[2] = {{sd, events, 0}, {wake, POLLIN, 0}};
        nfds_t n = wake >= 0 ? 2 : 1;
        int r = poll(fds, n, dl.poll_ms());
        if (r < 0) {
            if (errno == EINTR) continue;
            return wait_result::error;
        }
        if (n == 2 && (fds[1].revents & POLLIN)) {
            if (va_stop() == 2) return wait_result::stopped;
            // A stale byte from an earlier run: stop watching the pipe
            // rather than spin on it.
            wake = -1;
        }
        if (fds[0].revents != 0) return wait_result::ready;  // data, hang-up or error: the I/O call tells
        if (r == 0 || dl.passed()) return wait_result::timeout;
    }
}

char wait_failure(wait_result w) {
    switch (w) {
        case wait_result::timeout:
            return VA_RD_TIMEOUT;
        case wait_result::stopped:
            return VA_RD_STOPPED;
        default:
            return VA_RD_IOERR;
    }
}

// Reads once into dst (up to room bytes) after waiting for data. Returns the
// byte count, or 0 with *fail set.
// Bytes already waiting on a socket are taken without a poll first: under
// load the next command is usually there by the time the last reply went
// out, and the wait would only cost a system call. A request to end every
// connection still wins over waiting data, as it does in wait_for.
enum class try_result { data, eof, empty, error };

try_result try_read(int sd, void *dst, size_t room, size_t *got) {
    for (;;) {
        ssize_t n = recv(sd, dst, room, MSG_DONTWAIT);
        if (n > 0) {
            *got = static_cast<size_t>(n);
            return try_result::data;
        }
        if (n == 0) return try_result::eof;
        if (errno == EINTR) continue;
        // Not a socket (a pipe in a test), or nothing there yet: wait.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTSOCK) return try_result::empty;
        return try_result::error;
    }
}

size_t read_some(int sd, void *dst, size_t room, deadline &dl, char *fail) {
    if (va_stop() == 2) {
        *fail = VA_RD_STOPPED;
        return 0;
    }
    size_t got = 0;
    switch (try_read(sd, dst, room, &got)) {
        case try_result::data:
            return got;
        case try_result::eof:
            *fail = VA_RD_EOF;
            return 0;
        case try_result::error:
            *fail = VA_RD_IOERR;
            return 0;
        case try_result::empty:
            break;
    }
    for (;;) {
        wait_result w = wait_for(sd, POLLIN, dl);
        if (w != wait_result::ready) {
            *fail = wait_failure(w);
            return 0;
        }
        ssize_t n = read(sd, dst, room);
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) {
            *fail = VA_RD_EOF;
            return 0;
        }
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        *fail = VA_RD_IOERR;
        return 0;
    }
}

// Brings the buffer up to at least `need` unread bytes (need <= size).
bool fill_buffer(int sd, size_t need, deadline &dl, char *fail) {
    read_buffer &b = rdbuf;
    if (!b.data) {
        b.data.reset(new (std::nothrow) unsigned char[RD_BUF_SIZE + 1]);
        if (!b.data) {
            *fail = VA_RD_NOMEM;
            return false;
        }
        b.start = b.end = 0;
    }
    if (b.start > 0 && RD_BUF_SIZE - b.start < need) {
        std::memmove(b.data.get(), b.data.get() + b.start, b.avail());
        b.end -= b.start;
        b.start = 0;
    }
    while (b.avail() < need) {
        size_t n = read_some(sd, b.data.get() + b.end, RD_BUF_SIZE - b.end, dl, fail);
        if (n == 0) return false;
        b.end += n;
    }
    return true;
}

const char *failure_text(char code) {
    switch (code) {
        case VA_RD_TIMEOUT:
            return "timeout";
        case VA_RD_IOERR:
            return "read error";
        case VA_RD_NOMEM:
            return "out of memory";
        default:
            return nullptr;  // end of file and stop requests are normal ends
    }
}

char *read_failed(char code, char *cmd, size_t *len, const char *name) {
    rdbuf.drop();
    *cmd = code;
    *len = 0;
    if (const char *text = failure_text(code)) va_log(LOG_ERR, "%s: va_rd_cmd: %s", name, text);
    return nullptr;
}

// Takes the next `want` bytes (want <= RD_BUF_SIZE) as a payload in the
// buffer and puts the NUL after it.
char *payload_in_buffer(int sd, size_t want, deadline &dl, char *fail) {
    read_buffer &b = rdbuf;
    if (!fill_buffer(sd, want, dl, fail)) return nullptr;
    char *payload = reinterpret_cast<char *>(b.data.get() + b.start);
    b.start += want;
    if (b.start < b.end) {
        b.held_at = b.start;
        b.held = b.data[b.start];
    }
    b.data[b.start] = '\0';
    if (b.avail() == 0) b.start = b.end = 0;
    return payload;
}

// A payload larger than the buffer: what is buffered, then the rest, into
// the thread's large block.
char *payload_in_block(int sd, size_t want, deadline &dl, char *fail) {
    read_buffer &b = rdbuf;
    if (b.large_size < want + 1) {
        b.large.reset();
        b.large_size = 0;
        b.large.reset(static_cast<char *>(va_malloc(want + 1)));
        if (!b.large) {
            *fail = VA_RD_NOMEM;
            return nullptr;
        }
        b.large_size = want + 1;
    }
    char *payload = b.large.get();
    payload[want] = '\0';
    size_t have = std::min(b.avail(), want);
    std::memcpy(payload, b.data.get() + b.start, have);
    b.start += have;
    if (b.avail() == 0) b.start = b.end = 0;
    while (have < want) {
        size_t rest = want - have;
        size_t got;
        if (rest < RD_BUF_SIZE / 2) {
            // A short tail: read it through the buffer, which may bring in
            // the next frames as well.
            if (!fill_buffer(sd, rest, dl, fail)) return nullptr;
            got = rest;
            std::memcpy(payload + have, b.data.get() + b.start, got);
            b.start += got;
            if (b.avail() == 0) b.start = b.end = 0;
        } else {
            got = read_some(sd, payload + have, rest, dl, fail);
            if (got == 0) return nullptr;
        }
        have += got;
    }
    return payload;
}

}  // namespace

void va_rd_reset() {
    rdbuf.drop();
}

char *va_rd_cmd(int sd, struct timeval *timeout, char *cmd, size_t *len, const char *name) {
    if (name == nullptr) name = "Unknown";
    read_buffer &b = rdbuf;
    b.give_back();
    if (b.sd != sd) {
        b.drop();
        b.sd = sd;
    }
    deadline dl(timeout);
    char fail = 0;
    // The length is judged as soon as its four bytes are in: a peer that sends
    // a bad length and then waits must not hold the connection open until the
    // deadline.
    if (!fill_buffer(sd, FRAME_LENGTH, dl, &fail)) return read_failed(fail, cmd, len, name);
    const unsigned char *head = b.data.get() + b.start;
    uint32_t n = vwire::get_be32(head);
    auto payload_len = vwire::payload_length(n, VA_FRAME_MAX);
    if (!payload_len) {
        va_log(LOG_ERR, "%s: va_rd_cmd: frame length %u out of range", name, n);
        return read_failed(VA_RD_BADLEN, cmd, len, name);
    }
    if (!fill_buffer(sd, FRAME_HEAD, dl, &fail)) return read_failed(fail, cmd, len, name);
    head = b.data.get() + b.start;
    char letter = static_cast<char>(head[FRAME_LENGTH]);
    b.start += FRAME_HEAD;
    size_t want = *payload_len;
    if (want == 0) {
        *cmd = letter;
        *len = 0;
        return nullptr;
    }
    char *payload =
        want <= RD_BUF_SIZE ? payload_in_buffer(sd, want, dl, &fail) : payload_in_block(sd, want, dl, &fail);
    if (payload == nullptr) return read_failed(fail, cmd, len, name);
    *cmd = letter;
    *len = want;
    return payload;
}

namespace {

// writev() for descriptors that are not sockets (no MSG_NOSIGNAL there; the
// library ignores SIGPIPE in qlfi_main).
ssize_t send_vec(int sd, struct iovec *iov, int iovcnt, bool *is_socket) {
    if (*is_socket) {
        struct msghdr msg {};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(iovcnt);
        ssize_t n = sendmsg(sd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0 || errno != ENOTSOCK) return n;
        *is_socket = false;
    }
    return writev(sd, iov, iovcnt);
}

}  // namespace

int va_wr_cmd(int sd, struct timeval *timeout, int cmd, const char *buf, size_t len) {
    unsigned char head[FRAME_HEAD];
    if ((len > 0 && buf == nullptr) || !vwire::encode_head(head, static_cast<char>(cmd), len)) return -1;

    struct iovec iov[2] = {{head, FRAME_HEAD}, {const_cast<char *>(buf), len}};
    int iovcnt = len > 0 ? 2 : 1;
    struct iovec *cur = iov;
    deadline dl(timeout);
    bool is_socket = true;
    while (iovcnt > 0) {
        // A pipe or file has no per-call non-blocking mode: wait first.
        if (!is_socket && wait_for(sd, POLLOUT, dl) != wait_result::ready) return -1;
        ssize_t w = send_vec(sd, cur, iovcnt, &is_socket);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
            if (wait_for(sd, POLLOUT, dl) != wait_result::ready) return -1;
            continue;
        }
        // Step over what went out; a partial write resumes mid-vector.
        auto done = static_cast<size_t>(w);
        while (iovcnt > 0 && done >= cur->iov_len) {
            done -= cur->iov_len;
            ++cur;
            --iovcnt;
        }
        if (iovcnt > 0) {
            cur->iov_base = static_cast<char *>(cur->iov_base) + done;
            cur->iov_len -= done;
            if (wait_for(sd, POLLOUT, dl) != wait_result::ready) return -1;
        }
    }
    return 0;
}
