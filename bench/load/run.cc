// Opens the connections and warms them up with blocking I/O, then runs the
// measured phase on io_uring (load/uring_loop.cc), or on epoll where the
// kernel has no io_uring, and turns what the session counted into a result.
// Nothing is allocated in the measured phase.
#include "load/run.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <memory>
#include <vector>

#include "common/server_process.h"
#include "common/unique_fd.h"
#include "common/wire.h"
#include "load/conversation.h"
#include "load/session.h"

namespace bench {

namespace {

constexpr auto kSetupLimit = std::chrono::milliseconds(10000);

double own_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Runs steps on a blocking connection.
bool run_blocking(int fd, const conversation &c, const std::vector<step> &steps, std::string &err) {
    for (const step &s : steps) {
        if (!write_all(fd, c.data.data() + s.offset, s.len, kSetupLimit, err)) return false;
        if (s.expect != 0 && !read_reply(fd, s.expect, kSetupLimit, err)) return false;
    }
    return true;
}

// io_uring unless BENCH_LOOP=epoll asks for the other loop (to compare the
// two) or the kernel has none.
bool run_measured(load_session &s, load_result &out, std::string &err) {
    const char *want = std::getenv("BENCH_LOOP");
    if (want == nullptr || std::string_view(want) != "epoll") {
        bool unavailable = false;
        out.loop = "io_uring";
        if (run_uring(s, err, unavailable)) return true;
        if (!unavailable) return false;
        err.clear();
    }
    out.loop = "epoll";
    return run_epoll(s, err);
}

}  // namespace

bool run_load(const endpoint &where, const load_options &opt, load_result &out, std::string &err) {
    if (opt.conns == 0) {
        err = "no connections asked for";
        return false;
    }
    (void)raise_nofile(static_cast<long>(opt.conns) + 64);
    const conversation c = build_conversation(opt.body_bytes, opt.unanswered);
    const std::vector<step> warmup = c.message;

    std::vector<connection> conns(opt.conns);
    for (connection &cn : conns) {
        cn.fd = where.connect(err);
        if (!cn.fd.valid()) return false;
        if (!run_blocking(cn.fd.get(), c, c.opening, err) || !run_blocking(cn.fd.get(), c, warmup, err))
            return false;
    }

    // The histogram is too large for the stack of a small thread.
    auto session = std::make_unique<load_session>(c, opt, conns);
    double cpu0 = opt.server_pid > 0 ? process_cpu_seconds(opt.server_pid) : -1;
    double own0 = own_cpu_seconds();
    if (!run_measured(*session, out, err)) return false;
    double cpu1 = opt.server_pid > 0 ? process_cpu_seconds(opt.server_pid) : -1;
    out.own_cpu_s = own_cpu_seconds() - own0;
    out.server_cpu_s = cpu0 >= 0 && cpu1 >= 0 ? cpu1 - cpu0 : -1;
    out.elapsed_s = session->elapsed_s();
    out.messages = session->messages();
    out.round_trips = session->latencies().count();
    out.p50_us = session->latencies().quantile_ns(0.50) / 1000.0;
    out.p99_us = session->latencies().quantile_ns(0.99) / 1000.0;

    if (opt.messages > 0 && out.messages != static_cast<uint64_t>(opt.messages) * opt.conns) {
        err = "message count mismatch";
        return false;
    }
    for (connection &cn : conns) {
        const step &q = c.quit;
        (void)write(cn.fd.get(), c.data.data() + q.offset, q.len);
        cn.fd.reset();
    }
    return true;
}

std::string format_result(const load_result &r) {
    char line[512];
    std::snprintf(
        line, sizeof line,
        "msgs=%llu rtts=%llu secs=%.3f msgs_per_s=%.1f rtts_per_s=%.1f p50_us=%.1f p99_us=%.1f "
        "server_cpu_s=%.3f server_cpu_us_per_msg=%.1f own_cpu_s=%.3f own_cpu_us_per_msg=%.1f loop=%s",
        static_cast<unsigned long long>(r.messages), static_cast<unsigned long long>(r.round_trips),
        r.elapsed_s, r.msgs_per_s(), r.rtts_per_s(), r.p50_us, r.p99_us, r.server_cpu_s,
        r.server_cpu_us_per_msg(), r.own_cpu_s, r.own_cpu_us_per_msg(), r.loop);
    return line;
}

}  // namespace bench
