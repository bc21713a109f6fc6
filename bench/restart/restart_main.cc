// bench_restart: what restarts of a filter cost the mail server. Loops of
// the mail server's side send one message per connection, without pause,
// while the filter is stopped (SIGTERM, a graceful stop) and started again
// several times, twice over:
//   activation  this program holds the listening socket, as a service
//               manager does, and starts each filter with it (LISTEN_FDS);
//               connections made between two filters wait in its queue;
//   plain       each filter makes its socket and removes it at its stop;
//               connections made between two filters are refused.
//
//   bench_restart --server PROGRAM [--loops N] [--restarts N]
//                 [--phase-ms MS] [--require-no-loss 0|1]
//
// Prints per way a line of counts and then
//   bench: restart_lost_activation=N
//   bench: restart_lost_plain=N
// where lost counts the messages refused at connect or cut off during their
// conversation. With --require-no-loss 1 the exit status is 1 when the
// activation figure is not 0 (the plain one is only reported).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/args.h"
#include "common/server_process.h"
#include "common/unique_fd.h"
#include "common/wire.h"
#include "load/conversation.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kReplyLimit = 30s;
// A refused message is followed by the next one after this pause, as an
// SMTP client's next message would be; without it a refusing socket would
// be counted thousands of times a second.
constexpr auto kAfterRefusal = 10ms;
constexpr int kBacklog = 128;
constexpr size_t kBodyBytes = 2000;

struct counts {
    std::atomic<long> completed{0}, refused{0}, cut{0};
    long lost() const { return refused.load() + cut.load(); }
};

bench::unique_fd connect_unix(const std::string &path) {
    bench::unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::strncpy(sun.sun_path, path.c_str(), sizeof sun.sun_path - 1);
    if (!fd.valid() || connect(fd.get(), reinterpret_cast<sockaddr *>(&sun), sizeof sun) != 0) return {};
    return fd;
}

bool play(int fd, const bench::conversation &c, const bench::step &s) {
    std::string err;
    if (!bench::write_all(fd, c.data.data() + s.offset, s.len, kReplyLimit, err)) return false;
    return s.expect == 0 || bench::read_reply(fd, s.expect, kReplyLimit, err);
}

// One message on a connection of its own, to its end (the filter closes
// after quit).
void one_message(const std::string &path, const bench::conversation &c, counts &n) {
    bench::unique_fd fd = connect_unix(path);
    if (!fd.valid()) {
        ++n.refused;
        std::this_thread::sleep_for(kAfterRefusal);
        return;
    }
    for (const auto *steps : {&c.opening, &c.message})
        for (const bench::step &s : *steps)
            if (!play(fd.get(), c, s)) {
                ++n.cut;
                return;
            }
    char byte;
    if (!play(fd.get(), c, c.quit) || read(fd.get(), &byte, 1) != 0) {
        ++n.cut;
        return;
    }
    ++n.completed;
}

struct settings {
    std::string server;
    long loops = 8, restarts = 3;
    std::chrono::milliseconds phase{300};
};

// A listening socket at path, as a service manager makes one.
bench::unique_fd manager_socket(const std::string &path) {
    bench::unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::strncpy(sun.sun_path, path.c_str(), sizeof sun.sun_path - 1);
    if (!fd.valid() || bind(fd.get(), reinterpret_cast<sockaddr *>(&sun), sizeof sun) != 0 ||
        listen(fd.get(), kBacklog) != 0)
        return {};
    return fd;
}

// Runs the loops across the restarts; false with a message in err when a
// filter could not be started or stopped.
bool run(const settings &set, bool activation, counts &n, std::string &err) {
    char dir_template[] = "/tmp/bench-restart-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) {
        err = std::string("mkdtemp: ") + std::strerror(errno);
        return false;
    }
    const std::string dir = dir_template;
    const std::string path = dir + "/filter.sock";
    const std::string spec = "unix:" + path;
    bench::unique_fd held;
    if (activation) {
        held = manager_socket(path);
        if (!held.valid()) {
            err = "cannot listen on " + path + ": " + std::strerror(errno);
            return false;
        }
    }
    const bench::conversation c = bench::build_conversation(kBodyBytes);
    bool ok = true;
    {
        bench::server_process filter;
        ok = filter.start(set.server, spec, err, held.get());
        std::atomic<bool> done{false};
        std::vector<std::thread> loops;
        for (long i = 0; ok && i < set.loops; ++i)
            loops.emplace_back([&] {
                while (!done.load()) one_message(path, c, n);
            });
        std::this_thread::sleep_for(set.phase);
        for (long r = 0; ok && r < set.restarts; ++r) {
            ok = filter.stop(err) && filter.start(set.server, spec, err, held.get());
            std::this_thread::sleep_for(set.phase);
        }
        done = true;
        for (auto &t : loops) t.join();
        if (ok) ok = filter.stop(err);
    }
    held.reset();
    unlink(path.c_str());
    rmdir(dir.c_str());
    return ok;
}

int fail(const std::string &what) {
    std::fprintf(stderr, "bench_restart: %s\n", what.c_str());
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    bench::args a;
    std::string err;
    if (!a.parse(argc, argv, err)) return fail(err);
    std::string unknown = a.unknown({"server", "loops", "restarts", "phase-ms", "require-no-loss"});
    if (!unknown.empty()) return fail("unknown option " + unknown);
    settings set;
    set.server = a.str("server");
    double loops = 8, restarts = 3, phase_ms = 300, require = 0;
    if (set.server.empty()) return fail("--server PROGRAM is required");
    if (!a.num("loops", 8, loops, err) || !a.num("restarts", 3, restarts, err) ||
        !a.num("phase-ms", 300, phase_ms, err) || !a.num("require-no-loss", 0, require, err))
        return fail(err);
    set.loops = static_cast<long>(loops);
    set.restarts = static_cast<long>(restarts);
    set.phase = std::chrono::milliseconds(static_cast<long>(phase_ms));

    long lost_activation = 0;
    for (bool activation : {true, false}) {
        const char *way = activation ? "activation" : "plain";
        counts n;
        if (!run(set, activation, n, err)) return fail(std::string(way) + ": " + err);
        std::printf("restart (%s): %ld loops, %ld restarts: %ld completed, %ld refused, %ld cut\n", way,
                    set.loops, set.restarts, n.completed.load(), n.refused.load(), n.cut.load());
        std::printf("bench: restart_lost_%s=%ld\n", way, n.lost());
        std::fflush(stdout);
        if (activation) lost_activation = n.lost();
    }
    return require != 0 && lost_activation != 0 ? 1 : 0;
}
