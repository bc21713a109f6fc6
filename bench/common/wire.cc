/*
 * Builds protocol frames and moves them over a descriptor under a time limit. The byte layout
 * comes from the vwire codec, which the frame functions here wrap. write_all() and read_reply()
 * each turn their limit into one absolute deadline and pass it down to wait_ready(), so partial
 * transfers and interrupted calls all draw on the same allowance.
 */
#include "common/wire.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bench {

namespace {

using clock_type = std::chrono::steady_clock;

// Milliseconds left until `at` for poll(), at least 0.
int left_ms(clock_type::time_point at) {
    // Rounds down to whole milliseconds. A deadline already past gives 0, with which poll() checks
    // once and returns; a negative value would make it wait forever.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - clock_type::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

bool wait_ready(int fd, short events, clock_type::time_point at, std::string &err) {
    for (;;) {
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, left_ms(at));
        // A hang-up or socket error also counts as ready, and the read or write that follows then
        // reports it.
        if (r > 0) return true;
        if (r == 0) {
            err = "the server did not answer in time";
            return false;
        }
        if (errno != EINTR) {
            err = std::string("poll: ") + std::strerror(errno);
            return false;
        }
    }
}

bool read_exact(int fd, unsigned char *dst, size_t len, clock_type::time_point at, std::string &err) {
    size_t have = 0;
    while (have < len) {
        // Polling before each read keeps a blocking descriptor from holding the call past the
        // deadline when nothing arrives.
        if (!wait_ready(fd, POLLIN, at, err)) return false;
        ssize_t n = read(fd, dst + have, len - have);
        if (n > 0) {
            have += static_cast<size_t>(n);
        } else if (n == 0) {
            err = "the server closed the connection";
            return false;
        } else if (errno != EINTR && errno != EAGAIN) {
            err = std::string("read: ") + std::strerror(errno);
            return false;
        }
    }
    return true;
}

}  // namespace

void put_be32(unsigned char *dst, uint32_t v) {
    vwire::put_be32(dst, v);
}

uint32_t get_be32(const unsigned char *src) {
    return vwire::get_be32(src);
}

size_t frame_size(const unsigned char *head) {
    uint32_t n = vwire::get_be32(head);
    // The length field counts the letter and payload but not itself, hence the addition. A length
    // of 1 is a frame with a letter and no payload.
    return n == 0 ? 0 : vwire::kLengthSize + n;
}

void append_frame(bytes &out, char letter, std::string_view payload) {
    unsigned char head[kFrameHead];
    // When encode_head() refuses the size, out is left as it was, without half a frame.
    if (!vwire::encode_head(head, letter, payload.size())) return;
    out.insert(out.end(), head, head + kFrameHead);
    out.insert(out.end(), payload.begin(), payload.end());
}

bool write_all(int fd, const unsigned char *data, size_t len, std::chrono::milliseconds limit,
               std::string &err) {
    auto at = clock_type::now() + limit;
    size_t done = 0;
    while (done < len) {
        // Writes first and polls only after EAGAIN. A short write moves done forward, and the next
        // pass sends the remainder.
        ssize_t n = write(fd, data + done, len - done);
        if (n >= 0) {
            done += static_cast<size_t>(n);
        } else if (errno == EAGAIN) {
            if (!wait_ready(fd, POLLOUT, at, err)) return false;
        } else if (errno != EINTR) {
            err = std::string("write: ") + std::strerror(errno);
            return false;
        }
    }
    return true;
}

bool read_reply(int fd, char expect, std::chrono::milliseconds limit, std::string &err) {
    auto at = clock_type::now() + limit;
    unsigned char head[kFrameHead];
    if (!read_exact(fd, head, sizeof head, at, err)) return false;
    size_t total = frame_size(head);
    // Checked before the buffer is allocated, so a corrupt length cannot ask for a huge one. It
    // also catches the 0 from frame_size() and keeps the subtraction below from wrapping.
    if (total < kFrameHead || total > 64 * 1024) {
        err = "reply frame of impossible length " + std::to_string(get_be32(head));
        return false;
    }
    std::vector<unsigned char> rest(total - kFrameHead);
    // The payload is read before the letter is compared, so even an unexpected reply is consumed
    // whole and the stream stays at a frame boundary.
    if (!rest.empty() && !read_exact(fd, rest.data(), rest.size(), at, err)) return false;
    if (static_cast<char>(head[vwire::kLengthSize]) != expect) {
        err = std::string("reply '") + static_cast<char>(head[vwire::kLengthSize]) + "' where '" + expect +
              "' was due";
        return false;
    }
    return true;
}

}  // namespace bench
