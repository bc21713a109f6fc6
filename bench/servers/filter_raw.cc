// The limit the library is measured against: the least work a filter can do
// and still speak the protocol. A thread per connection; each read takes
// whatever frames have arrived; each reply is one write: the 12-byte
// negotiation reply for 'O', nothing for macros, abort and quit, 'c' for
// everything else. Takes "unix:PATH" or "inet:PORT@HOST" as its one argument,
// prints "ready" once it listens and ends on SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/unique_fd.h"
#include "common/wire.h"
#include "wire/conn_address.h"

namespace {

// Reads frames off each connection and answers them in the order they came. main accepts and hands
// each descriptor to a detached thread; there serve collects bytes in a buffer of its own, cuts
// whole frames out and passes them to answer, which sends any reply through write_reply before the
// next frame is looked at. The connection threads share no mutable state, so nothing is locked.
// End of file, an unusable frame length, a failed write or a quit makes serve return, and with it
// the thread ends.
constexpr size_t kBufSize = 64 * 1024;
constexpr size_t kFrameMax = 16 * 1024 * 1024;
constexpr int kBacklog = 128;

// Commands that get no reply.
bool silent(char letter) {
    namespace cmd = vwire::cmd;
    return letter == cmd::macro || letter == cmd::abort || letter == cmd::quit || letter == cmd::quit_newconn;
}

bool write_reply(int fd, const unsigned char *p, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Answers one frame; false to end the connection.
bool answer(int fd, char letter, const unsigned char *payload, size_t len) {
    // Tested before silent(), which also holds quit: the other way round, a quit would count as
    // answered and the connection would stay open.
    if (letter == vwire::cmd::quit) return false;
    if (silent(letter)) return true;
    if (letter == vwire::cmd::optneg) {
        unsigned char reply[bench::kFrameHead + 12];
        unsigned char head[vwire::kHeadSize];
        (void)vwire::encode_head(head, vwire::reply::options, 12);
        std::memcpy(reply, head, sizeof head);
        // The reply carries the lower of the two versions; a payload too short to hold one counts
        // as our own version.
        uint32_t version = len >= 4 ? bench::get_be32(payload) : vwire::kVersion;
        bench::put_be32(reply + 5, version < vwire::kVersion ? version : vwire::kVersion);
        bench::put_be32(reply + 9, 0);
        bench::put_be32(reply + 13, 0);
        return write_reply(fd, reply, sizeof reply);
    }
    // The length field counts the letter but not itself, hence 1 for a reply without payload.
    static constexpr unsigned char kContinue[bench::kFrameHead] = {0, 0, 0, 1, vwire::reply::go_on};
    return write_reply(fd, kContinue, sizeof kContinue);
}

void serve(int fd) {
    size_t cap = kBufSize;
    std::unique_ptr<unsigned char[]> buf(new unsigned char[cap]);
    size_t end = 0;
    for (;;) {
        ssize_t n = read(fd, buf.get() + end, cap - end);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        end += static_cast<size_t>(n);
        size_t pos = 0;
        while (end - pos >= bench::kFrameHead) {
            size_t total = bench::frame_size(buf.get() + pos);
            // Checked before anything is allocated, so a length field cannot make the buffer grow
            // past kFrameMax.
            if (total == 0 || total > kFrameMax) return;
            if (end - pos < total) {
                // The frame can never fit, so the buffer grows to exactly its size and the unread
                // bytes move to the front. With cap 65536, pos 20 and a full buffer, a frame of
                // 100000 bytes has 65516 copied and 34484 still to read.
                if (total > cap) {
                    std::unique_ptr<unsigned char[]> bigger(new unsigned char[total]);
                    std::memcpy(bigger.get(), buf.get() + pos, end - pos);
                    buf = std::move(bigger);
                    cap = total;
                    end -= pos;
                    pos = 0;
                }
                break;
            }
            if (!answer(fd, static_cast<char>(buf[pos + 4]), buf.get() + pos + bench::kFrameHead,
                        total - bench::kFrameHead))
                return;
            pos += total;
        }
        // Moves the incomplete rest to the front; the ranges may overlap, hence memmove. What is
        // left is shorter than cap, so the next read has room: a read of length 0 would return 0
        // and pass for end of file.
        if (pos > 0) {
            std::memmove(buf.get(), buf.get() + pos, end - pos);
            end -= pos;
        }
    }
}

void *connection(void *arg) {
    bench::unique_fd fd(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
    serve(fd.get());
    return nullptr;
}

// A Unix-domain socket or a numeric IPv4 address and port; the raw responder
// takes the same specifications as the library, through the same parser.
int listen_on(const std::string &spec) {
    conn_spec parsed;
    if (va_parse_connspec(spec, &parsed) != nullptr) return -1;
    if (parsed.family == conn_family::local) {
        sockaddr_un a{};
        // Equal length is refused too, because the copy below includes the terminating null.
        if (parsed.path.size() >= sizeof a.sun_path) return -1;
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, parsed.path.c_str(), parsed.path.size() + 1);
        (void)unlink(parsed.path.c_str());
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, kBacklog) != 0)
            return -1;
        return s;
    }
    if (parsed.family != conn_family::inet) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::atoi(parsed.port.c_str())));
    // Port 0, which atoi also gives for text without digits, would have the kernel pick a port the
    // driver does not know.
    if (a.sin_port == 0) return -1;
    if (parsed.host.empty())
        a.sin_addr.s_addr = htonl(INADDR_ANY);
    else if (inet_pton(AF_INET, parsed.host.c_str(), &a.sin_addr) != 1)
        return -1;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (s < 0) return -1;
    (void)setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, kBacklog) != 0) return -1;
    return s;
}

// _exit may be called from a signal handler and does not wait for the connection threads.
extern "C" void on_term(int) {
    _exit(0);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s unix:PATH | inet:PORT@HOST\n", argv[0]);
        return 2;
    }
    // A write to a connection the peer has closed then fails in write_reply and ends that thread,
    // not the whole process.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, on_term);
    int ls = listen_on(argv[1]);
    if (ls < 0) {
        std::fprintf(stderr, "bench-raw: cannot listen on %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    for (;;) {
        int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            std::fprintf(stderr, "bench-raw: accept: %s\n", std::strerror(errno));
            // Errors such as running out of descriptors last a while; the pause keeps the loop
            // from spinning on them.
            usleep(10000);
            continue;
        }
        pthread_t tid;
        // The descriptor travels inside the pointer value, so there is no argument to free. If no
        // thread starts, it still belongs to this loop.
        if (pthread_create(&tid, &attr, connection, reinterpret_cast<void *>(static_cast<intptr_t>(fd))) != 0)
            close(fd);
    }
}
