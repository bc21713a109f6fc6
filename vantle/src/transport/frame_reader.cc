// Reading command frames from a connection's socket; the frame layout itself
// is the codec's (wire/codec.h).
//
// Reads go through a small buffer that belongs to the calling thread, which
// is the connection's thread: mail servers send many small commands, often
// several back to back, and one read per frame or better is what keeps the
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
// Waiting for the next command is one blocking recv() with the socket's
// receive time-out set to the limit (set again only when the limit
// changes): one system call per command whether or not the command is
// already there. A request to end every connection shuts the socket's
// reading side down under such a read (transport/blocked_reads.h). The rest
// of a frame that came in pieces, and descriptors that are not blocking
// sockets, are read without waiting and polled for when nothing is there.
// One deadline covers the whole frame, from the start of the call: a peer
// that drips a byte at a time is cut off when the time is up, not after
// every byte. The clock is read once per frame that has to wait, and not
// at all for a frame already buffered.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include <ql_internal/owners.h>

#include "internal/alloc.h"
#include "internal/log.h"
#include "internal/transport.h"
#include "transport/blocked_reads.h"
#include "transport/wait.h"
#include "wire/codec.h"

namespace {

using va_transport::deadline;
using va_transport::wait_for;
using va_transport::wait_result;

constexpr size_t RD_BUF_SIZE = 8 * 1024;
// A large-payload block up to this size is kept for the connection's next
// one (body chunks come one after another); a larger one goes at the next
// read.
constexpr size_t LARGE_KEEP = 256 * 1024;
constexpr size_t FRAME_LENGTH = vwire::kLengthSize;
constexpr size_t FRAME_HEAD = vwire::kHeadSize;
constexpr size_t NOTHING_HELD = SIZE_MAX;

using block_ptr = ql::MallocPtr<char>;

// How the descriptor in hand can be waited on.
enum class read_mode {
    unknown,   // not looked at yet
    blocking,  // a blocking socket: recv() with a receive time-out
    polled,    // anything else: recv/read without waiting, then poll()
};

struct read_buffer {
    int sd = -1;
    read_mode mode = read_mode::unknown;
    struct timeval rcv_timeout {
        - 1, 0
    };  // as last set on sd; tv_sec -1: not set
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
        mode = read_mode::unknown;
        rcv_timeout = {-1, 0};
        start = end = 0;
    }
};

thread_local read_buffer rdbuf;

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

// Reads once into dst (up to room bytes), taking what is there at once and
// polling when nothing is. Returns the byte count, or 0 with *fail set. A
// request to end every connection wins over waiting data, as it does in
// wait_for.
size_t read_polled(int sd, void *dst, size_t room, deadline &dl, char *fail) {
    if (va_stop() == 2) {
        *fail = VA_RD_STOPPED;
        return 0;
    }
    bool socket = true;
    for (;;) {
        ssize_t n = socket ? recv(sd, dst, room, MSG_DONTWAIT) : -1;
        if (n < 0 && socket && errno == ENOTSOCK) socket = false;  // a pipe in a test
        if (n < 0 && (!socket || errno == EAGAIN || errno == EWOULDBLOCK)) {
            wait_result w = wait_for(sd, POLLIN, dl);
            if (w != wait_result::ready) {
                *fail = wait_failure(w);
                return 0;
            }
            n = socket ? recv(sd, dst, room, MSG_DONTWAIT) : read(sd, dst, room);
        }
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

bool same_time(const struct timeval &a, const struct timeval &b) {
    return a.tv_sec == b.tv_sec && a.tv_usec == b.tv_usec;
}

// Whether sd can be waited on with a blocking recv() and this deadline:
// a blocking socket, and a limit the socket's time-out can express (none
// means for ever; a limit of zero cannot be said). Sets the time-out when
// it differs from the one set before.
bool ready_to_block(read_buffer &b, int sd, const deadline &dl) {
    if (b.mode == read_mode::unknown) {
        int fl = fcntl(sd, F_GETFL);
        int type = 0;
        socklen_t tlen = sizeof type;
        bool blocking_socket =
            fl >= 0 && (fl & O_NONBLOCK) == 0 && getsockopt(sd, SOL_SOCKET, SO_TYPE, &type, &tlen) == 0;
        b.mode = blocking_socket ? read_mode::blocking : read_mode::polled;
    }
    if (b.mode != read_mode::blocking) return false;
    struct timeval want {
        0, 0
    };
    if (dl.bounded()) {
        want = dl.span();
        if (want.tv_sec == 0 && want.tv_usec == 0) return false;
    }
    if (same_time(want, b.rcv_timeout)) return true;
    if (setsockopt(sd, SOL_SOCKET, SO_RCVTIMEO, &want, sizeof want) != 0) {
        b.mode = read_mode::polled;
        return false;
    }
    b.rcv_timeout = want;
    return true;
}

// The read that waits for a new frame. Returns the byte count, or 0 with
// *fail set.
size_t read_frame_start(read_buffer &b, int sd, void *dst, size_t room, deadline &dl, char *fail) {
    if (!ready_to_block(b, sd, dl)) return read_polled(sd, dst, room, dl, fail);
    // Should the frame come in pieces, the rest is due by the same deadline.
    dl.start();
    {
        blocked_read reading(sd);
        if (va_stop() == 2) {
            *fail = VA_RD_STOPPED;
            return 0;
        }
        ssize_t n = recv(sd, dst, room, 0);
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) {
            // A request to end every connection shuts the reading side.
            *fail = va_stop() == 2 ? VA_RD_STOPPED : VA_RD_EOF;
            return 0;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            *fail = VA_RD_TIMEOUT;
            return 0;
        }
        if (errno != EINTR) {
            *fail = VA_RD_IOERR;
            return 0;
        }
    }
    // A signal cut the read short: wait out the rest of the deadline.
    return read_polled(sd, dst, room, dl, fail);
}

// Brings the buffer up to at least `need` unread bytes (need <= size). The
// first read of a frame, when nothing of it is buffered, is the one that
// may wait long.
bool fill_buffer(read_buffer &b, int sd, size_t need, deadline &dl, char *fail, bool frame_start = false) {
    if (!b.data) {
        b.data.reset(new (std::nothrow) unsigned char[RD_BUF_SIZE + 1]);
        if (!b.data) {
            *fail = VA_RD_NOMEM;
            return false;
        }
        b.start = b.end = 0;
    }
    if (b.avail() == 0) {
        b.start = b.end = 0;
    } else if (RD_BUF_SIZE - b.start < need) {
        std::memmove(b.data.get(), b.data.get() + b.start, b.avail());
        b.end -= b.start;
        b.start = 0;
    }
    while (b.avail() < need) {
        unsigned char *dst = b.data.get() + b.end;
        size_t room = RD_BUF_SIZE - b.end;
        size_t n = frame_start && b.avail() == 0 ? read_frame_start(b, sd, dst, room, dl, fail)
                                                 : read_polled(sd, dst, room, dl, fail);
        if (n == 0) return false;
        b.end += n;
    }
    return true;
}

inline bool ensure(read_buffer &b, int sd, size_t need, deadline &dl, char *fail, bool frame_start = false) {
    return b.avail() >= need || fill_buffer(b, sd, need, dl, fail, frame_start);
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
char *payload_in_buffer(read_buffer &b, int sd, size_t want, deadline &dl, char *fail) {
    if (!ensure(b, sd, want, dl, fail)) return nullptr;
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
char *payload_in_block(read_buffer &b, int sd, size_t want, deadline &dl, char *fail) {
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
            if (!ensure(b, sd, rest, dl, fail)) return nullptr;
            got = rest;
            std::memcpy(payload + have, b.data.get() + b.start, got);
            b.start += got;
            if (b.avail() == 0) b.start = b.end = 0;
        } else {
            got = read_polled(sd, payload + have, rest, dl, fail);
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
    if (!ensure(b, sd, FRAME_LENGTH, dl, &fail, true)) return read_failed(fail, cmd, len, name);
    uint32_t n = vwire::get_be32(b.data.get() + b.start);
    auto payload_len = vwire::payload_length(n, VA_FRAME_MAX);
    if (!payload_len) {
        va_log(LOG_ERR, "%s: va_rd_cmd: frame length %u out of range", name, n);
        return read_failed(VA_RD_BADLEN, cmd, len, name);
    }
    if (!ensure(b, sd, FRAME_HEAD, dl, &fail)) return read_failed(fail, cmd, len, name);
    char letter = static_cast<char>(b.data[b.start + FRAME_LENGTH]);
    b.start += FRAME_HEAD;
    size_t want = *payload_len;
    char *payload = nullptr;
    if (want > 0) {
        payload = want <= RD_BUF_SIZE ? payload_in_buffer(b, sd, want, dl, &fail)
                                      : payload_in_block(b, sd, want, dl, &fail);
        if (payload == nullptr) return read_failed(fail, cmd, len, name);
    }
    *cmd = letter;
    *len = want;
    return payload;
}
