/*
 * Plays the mail server's end of a stream socket, either connected to a listening filter or as one
 * half of a socket pair. Outgoing frames are encoded by the codec and pushed out whole; incoming
 * ones are read as a fixed head followed by as many payload bytes as it announces. Each peer owns
 * its descriptor, with -1 meaning closed. Reads wait in poll with a time limit, so a filter that
 * stays quiet makes a test fail rather than hang.
 */
#include "mta_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "wire/conn_address.h"

namespace vt {

// Ends every part with a NUL, the last one included: {"a", "b"} gives four bytes.
std::string strs(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) {
        out.append(p);
        out.push_back('\0');
    }
    return out;
}

std::string optneg(uint32_t version, uint32_t actions, uint32_t flags) {
    return be32(version) + be32(actions) + be32(flags);
}

std::string frame_bytes(char letter, std::string_view payload) {
    return vwire::encode_frame(letter, payload);
}

MtaPeer::~MtaPeer() {
    close();
}

// Resetting to -1 makes a second call harmless, so the destructor may follow an explicit close.
void MtaPeer::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {
int connect_unix(const std::string &path) {
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    // The path must leave room for its terminator, which the copy below includes.
    if (path.size() >= sizeof sun.sun_path) return -1;
    memcpy(sun.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun) == 0) return fd;
    ::close(fd);
    return -1;
}

int connect_inet(const std::string &host, int port) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
        inet_pton(AF_INET, host.c_str(), &sin->sin_addr) == 1) {
        sin->sin_family = AF_INET;
        sin->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof *sin;
    } else if (auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
               inet_pton(AF_INET6, host.c_str(), &sin6->sin6_addr) == 1) {
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof *sin6;
    } else {
        return -1;
    }
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&ss), len) == 0) return fd;
    ::close(fd);
    return -1;
}

// Any form the library listens on; hosts must be numeric here, and an inet
// specification without one means the loopback address.
int connect_spec(const std::string &spec) {
    conn_spec where;
    if (va_parse_connspec(spec, &where) != nullptr) return -1;
    if (where.family == conn_family::local) return connect_unix(where.path);
    std::string host = where.host;
    if (host.empty()) host = where.family == conn_family::inet6 ? "::1" : "127.0.0.1";
    if (where.port.find_first_not_of("0123456789") != std::string::npos) return -1;
    return connect_inet(host, std::stoi(where.port));
}
}  // namespace

// Keeps trying every 20 ms, so a test may call it while the filter is still starting up. The
// deadline is looked at after an attempt, so even a timeout of 0 gets one.
std::optional<MtaPeer> MtaPeer::connect_to(const std::string &spec, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int fd = connect_spec(spec);
        if (fd >= 0) return MtaPeer(fd);
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool MtaPeer::send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
        // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into a false return instead of a SIGPIPE that would end the test program.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool MtaPeer::send(char letter, std::string_view payload) {
    return send_raw(frame_bytes(letter, payload));
}

// The timeout covers all n bytes together, so data trickling in cannot extend it. On failure,
// bytes already read are lost to the caller.
bool MtaPeer::read_exact(char *buf, size_t n, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t got = 0;
    while (got < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t k = ::read(fd_, buf + got, n - got);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        got += static_cast<size_t>(k);
    }
    return true;
}

// Gives nothing on timeout, end of stream or a frame cut short. Head and payload each get the full
// timeout, so a call can last twice as long.
std::optional<Frame> MtaPeer::read(int timeout_ms) {
    char head[vwire::kHeadSize];
    if (!read_exact(head, sizeof head, timeout_ms)) return std::nullopt;
    // No cap of its own: the tests judge whatever length the filter sends.
    auto len = vwire::payload_length(vwire::get_be32(std::string_view(head, vwire::kLengthSize)), UINT32_MAX);
    if (!len) return std::nullopt;
    Frame f;
    f.letter = head[vwire::kLengthSize];
    f.payload.resize(*len);
    if (*len > 0 && !read_exact(f.payload.data(), *len, timeout_ms)) return std::nullopt;
    return f;
}

// End of stream also wakes poll, so a closed connection does not count as silent.
bool MtaPeer::silent(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 0;
}

// Reads and drops whatever is still queued until the stream ends, so frames wanted by a test must
// be read first. A reset counts as closed; running out of time does not.
bool MtaPeer::closed(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[256];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        ssize_t k = ::read(fd_, buf, sizeof buf);
        if (k == 0) return true;
        if (k < 0) return errno == ECONNRESET;
    }
}

// The caller owns the first descriptor, while the peer closes the second by itself.
std::pair<int, MtaPeer> socket_pair() {
    int sv[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {-1, MtaPeer(-1)};
    return {sv[0], MtaPeer(sv[1])};
}

}  // namespace vt
