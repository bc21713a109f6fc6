// Writing one reply frame to a connection's socket: the frame's head and
// payload in one call, without waiting when the socket takes them at once
// (the usual case), and against one deadline for the whole frame otherwise.
// A wait also ends when every connection is to end now.
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include "internal/transport.h"
#include "transport/wait.h"
#include "wire/codec.h"

using va_transport::deadline;
using va_transport::wait_for;
using va_transport::wait_result;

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
    unsigned char head[vwire::kHeadSize];
    if ((len > 0 && buf == nullptr) || !vwire::encode_head(head, static_cast<char>(cmd), len)) return -1;

    struct iovec iov[2] = {{head, vwire::kHeadSize}, {const_cast<char *>(buf), len}};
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
