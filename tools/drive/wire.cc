#include "wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace drive {

namespace {

// Milliseconds left until deadline, rounded up so that a wait never spins.
int millis_left(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

// Waits for readable input; 1 ready, 0 timed out, -1 failure.
int wait_readable(const Socket &s, Clock::time_point deadline) {
    for (;;) {
        int left = millis_left(deadline);
        if (left == 0) return 0;
        pollfd p{s.get(), POLLIN, 0};
        int r = poll(&p, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r > 0) return 1;
    }
}

// Waits until the socket takes more bytes; 1 ready, 0 timed out, -1 failure.
int wait_writable(const Socket &s, Clock::time_point deadline) {
    for (;;) {
        int left = millis_left(deadline);
        if (left == 0) return 0;
        pollfd p{s.get(), POLLOUT, 0};
        int r = poll(&p, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r > 0) return 1;
    }
}

ReadStatus read_exact(const Socket &s, char *buf, size_t n, Clock::time_point deadline) {
    size_t got = 0;
    while (got < n) {
        int ready = wait_readable(s, deadline);
        if (ready == 0) return ReadStatus::timeout;
        if (ready < 0) return ReadStatus::error;
        ssize_t k = ::read(s.get(), buf + got, n - got);
        if (k < 0 && errno == EINTR) continue;
        if (k == 0) return ReadStatus::closed;
        if (k < 0) return errno == ECONNRESET ? ReadStatus::closed : ReadStatus::error;
        got += static_cast<size_t>(k);
    }
    return ReadStatus::frame;
}

}  // namespace

bool write_frame(const Socket &s, char letter, std::string_view payload, Clock::time_point deadline) {
    if (!s.valid() || payload.size() + 1 > kFrameMax) return false;
    std::string bytes = vwire::encode_frame(letter, payload);
    std::string_view rest = bytes;
    while (!rest.empty()) {
        // Never blocks in send: a filter that stops reading must not hold
        // the driver past its deadline.
        ssize_t n = ::send(s.get(), rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (wait_writable(s, deadline) != 1) return false;
            continue;
        }
        if (n <= 0) return false;
        rest.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

ReadStatus read_frame(const Socket &s, Clock::time_point deadline, Frame &out) {
    if (!s.valid()) return ReadStatus::closed;
    // Exact reads, never past the frame: wait_closed must see what follows.
    char head[vwire::kHeadSize];
    if (auto st = read_exact(s, head, sizeof head, deadline); st != ReadStatus::frame) return st;
    auto len = vwire::payload_length(get_be32(std::string_view(head, vwire::kLengthSize)));
    if (!len) return ReadStatus::too_long;
    out.letter = head[vwire::kLengthSize];
    out.payload.assign(*len, '\0');
    if (*len > 0) {
        auto st = read_exact(s, out.payload.data(), *len, deadline);
        if (st == ReadStatus::frame) return st;
        // A frame cut short is a broken connection, whatever stopped it.
        return st == ReadStatus::timeout ? ReadStatus::timeout : ReadStatus::closed;
    }
    return ReadStatus::frame;
}

bool wait_closed(const Socket &s, Clock::time_point deadline) {
    if (!s.valid()) return true;
    if (wait_readable(s, deadline) != 1) return false;
    char c;
    ssize_t k = ::recv(s.get(), &c, 1, MSG_PEEK);
    return k == 0 || (k < 0 && errno == ECONNRESET);
}

}  // namespace drive
