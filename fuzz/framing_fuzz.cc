// Fuzz target: the command framing on a real socket pair. The input (after
// its first byte) is the byte stream the mail server sends; a writer thread
// sends it in chunks whose size the first byte chooses and then closes its
// end. va_rd_cmd must return exactly the frames the codec's decoder finds in
// the stream, then the failure that ends it: end of file for a stream cut
// short, a bad length for a frame length of 0 or above the cap.
//
// The same input also makes one reply with va_wr_cmd, whose bytes on the
// wire are compared with the frame they must form.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "internal/log.h"
#include "internal/transport.h"
#include "wire/codec.h"

namespace {

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "fuzz check failed: %s\n", what);
    abort();
}

void quiet(int, const char *) {}

// Largest stream sent: the stream only has to outgrow the reader's buffer.
constexpr size_t kMaxStream = 256 * 1024;
constexpr size_t kChunks[8] = {1, 2, 3, 5, 7, 64, 4096, kMaxStream};

struct socket_pair {
    int fd[2] = {-1, -1};
    socket_pair() {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) != 0) fail("socketpair");
    }
    ~socket_pair() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
};

void write_all(int fd, std::string_view bytes, size_t chunk) {
    while (!bytes.empty()) {
        size_t n = bytes.size() < chunk ? bytes.size() : chunk;
        ssize_t w = send(fd, bytes.data(), n, MSG_NOSIGNAL);
        if (w <= 0) return;  // the reader gave up; it reports what it saw
        bytes.remove_prefix(static_cast<size_t>(w));
    }
}

// Reads every frame of stream through va_rd_cmd and compares it with the
// stream's own frames.
void check_reader(std::string_view stream, size_t chunk) {
    socket_pair sp;
    std::thread writer([&] {
        write_all(sp.fd[1], stream, chunk);
        shutdown(sp.fd[1], SHUT_WR);
    });
    va_rd_reset();
    vwire::decoder model(VA_FRAME_MAX);
    model.feed(stream);
    for (;;) {
        struct timeval limit = {30, 0};
        char cmd = 0;
        size_t len = 99;
        char *got = va_rd_cmd(sp.fd[0], &limit, &cmd, &len, "fuzz");
        vwire::frame want;
        vwire::decoder::status st = model.next(want);
        if (st != vwire::decoder::status::frame) {
            char want_fail = st == vwire::decoder::status::bad_length ? VA_RD_BADLEN : VA_RD_EOF;
            if (got != nullptr || cmd != want_fail || len != 0) fail("wrong end of the stream");
            break;
        }
        size_t n = want.payload.size();
        std::string_view payload = want.payload;
        if (cmd != want.letter || len != n) fail("wrong letter or length");
        if ((got == nullptr) != (n == 0)) fail("payload for an empty payload, or none for a payload");
        if (got != nullptr && memcmp(got, payload.data(), n) != 0) fail("payload differs from the stream");
        if (got != nullptr && got[n] != '\0') fail("payload without the NUL after it");
    }
    // Unblock a writer that the reader left behind (bad length mid-stream).
    shutdown(sp.fd[0], SHUT_RDWR);
    writer.join();
    va_rd_reset();
}

// One reply frame: length (letter included), letter, payload.
void check_writer(char letter, std::string_view payload) {
    socket_pair sp;
    struct timeval limit = {30, 0};
    if (va_wr_cmd(sp.fd[0], &limit, letter, payload.empty() ? nullptr : payload.data(), payload.size()) != 0)
        fail("va_wr_cmd failed on an idle socket");
    std::string want = vwire::encode_frame(letter, payload);
    std::string got(want.size(), '\0');
    size_t have = 0;
    while (have < want.size()) {
        ssize_t r = read(sp.fd[1], got.data() + have, want.size() - have);
        if (r <= 0) fail("reply frame cut short");
        have += static_cast<size_t>(r);
    }
    if (got != want) fail("reply frame differs");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    va_log_set_sink(quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    size_t chunk = kChunks[data[0] & 7];
    std::string_view stream(reinterpret_cast<const char *>(data + 1), size - 1);
    if (stream.size() > kMaxStream) stream = stream.substr(0, kMaxStream);
    check_reader(stream, chunk);
    check_writer(static_cast<char>(data[0]), stream.substr(0, 16 * 1024));
    return 0;
}
