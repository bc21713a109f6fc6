/*
 * Turns an optional time limit into one fixed end point and polls a socket together with the
 * wake-up pipe. wait_for asks the deadline for the time left before each poll, which also starts
 * it on first use, so repeated waits with the same object share one budget.
 */
#include "transport/wait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "internal/transport.h"

namespace va_transport {

namespace {
constexpr int64_t kYear = 366LL * 24 * 3600;
}

deadline::deadline(const struct timeval *limit) {
    if (limit == nullptr) return;
    bounded_ = true;
    span_.tv_sec = static_cast<time_t>(std::clamp<int64_t>(limit->tv_sec, 0, kYear));
    // A negative limit becomes zero as a whole: {-1, 500000} gives 0 s, not half a second.
    span_.tv_usec =
        limit->tv_sec < 0 ? 0 : static_cast<suseconds_t>(std::clamp<int64_t>(limit->tv_usec, 0, 999999));
}

clock_type::duration deadline::length() const {
    return std::chrono::seconds(span_.tv_sec) + std::chrono::microseconds(span_.tv_usec);
}

void deadline::start() {
    if (!bounded_ || started_) return;
    started_ = true;
    at_ = clock_type::now() + length();
}

int deadline::poll_ms() {
    if (!bounded_) return -1;
    clock_type::duration left = length();
    if (started_) {
        left = at_ - clock_type::now();
    } else {
        // Starting now: the whole span is left, without a second reading.
        started_ = true;
        at_ = clock_type::now() + left;
    }
    if (left <= clock_type::duration::zero()) return 0;
    // Rounds up: 0.3 ms left becomes 1, where 0 would make poll return before the deadline has
    // passed.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

wait_result wait_for(int sd, short events, deadline &dl) {
    int wake = va_wake_fd();
    for (;;) {
        struct pollfd fds[2] = {{sd, events, 0}, {wake, POLLIN, 0}};
        nfds_t n = wake >= 0 ? 2 : 1;
        int r = poll(fds, n, dl.poll_ms());
        if (r < 0) {
            // The next pass polls only for the time still left, so signals do not restart the
            // limit.
            if (errno == EINTR) continue;
            return wait_result::error;
        }
        // Checked before the socket, so state 2 wins even when data is ready.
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

}  // namespace va_transport
