// A header-collecting filter on <vantle/filter.hpp> that sees every step,
// built twice: with every step answered (BENCH_UNANSWERED 0) and with every
// step but the end of message returning void, so not answered where the
// mail server allows it (BENCH_UNANSWERED 1). It takes the connection
// specification (unix:PATH) as its one argument, prints "ready" once its
// socket accepts connections and serves until SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <vantle/filter.hpp>

#ifndef BENCH_UNANSWERED
#error "BENCH_UNANSWERED must be 0 or 1"
#endif

namespace {

#if BENCH_UNANSWERED
using step_result = void;
#define BENCH_GO_ON return
#else
using step_result = vantle::verdict;
#define BENCH_GO_ON return vantle::verdict::continue_
#endif

class Collector {
  public:
    step_result on_connect(vantle::session &, std::string_view, const vantle::address &) { BENCH_GO_ON; }
    step_result on_helo(vantle::session &, std::string_view) { BENCH_GO_ON; }
    step_result on_mail(vantle::session &, std::string_view, std::span<const std::string_view>) {
        BENCH_GO_ON;
    }
    step_result on_rcpt(vantle::session &, std::string_view, std::span<const std::string_view>) {
        BENCH_GO_ON;
    }
    step_result on_data(vantle::session &) { BENCH_GO_ON; }
    step_result on_header(vantle::session &, std::string_view name, std::string_view value) {
        headers_.emplace_back(name, value);
        BENCH_GO_ON;
    }
    step_result on_eoh(vantle::session &) { BENCH_GO_ON; }
    step_result on_body(vantle::session &, std::span<const std::byte>) { BENCH_GO_ON; }
    vantle::verdict on_eom(vantle::session &) {
        headers_.clear();
        return vantle::verdict::continue_;
    }
    void on_abort(vantle::session &) { headers_.clear(); }

  private:
    std::vector<std::pair<std::string, std::string>> headers_;
};

// serve() opens its socket itself; the driver waits for "ready", printed
// once a connection to the socket succeeds.
void report_ready(std::string path) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    for (int i = 0; i < 2000; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        bool up = connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0;
        close(fd);
        if (up) {
            std::printf("ready\n");
            std::fflush(stdout);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

int main(int argc, char **argv) {
    std::string spec = argc == 2 ? argv[1] : "";
    if (!spec.starts_with("unix:")) {
        std::fprintf(stderr, "usage: %s unix:PATH\n", argv[0]);
        return 2;
    }
    // Started before serve(), the watcher must not take the stop signals.
    sigset_t stops, old;
    sigemptyset(&stops);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, sig);
    pthread_sigmask(SIG_BLOCK, &stops, &old);
    std::thread watcher(report_ready, spec.substr(5));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    vantle::options o;
    o.name = BENCH_UNANSWERED ? "bench-unanswered" : "bench-answered";
    o.connection = spec;
    o.log = [](int, std::string_view) {};  // the watcher's probe connection is no news
    int status = 0;
    try {
        vantle::serve<Collector>(o);
    } catch (const vantle::error &e) {
        std::fprintf(stderr, "%s\n", e.what());
        status = 1;
    }
    watcher.join();
    return status;
}
