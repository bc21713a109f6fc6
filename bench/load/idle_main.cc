// bench_idle: resident memory per idle connection. Starts a server, opens
// one connection and closes it again (so that one-time set-up is not
// counted), then holds --conns connections open, each negotiated and then
// silent, and reports how much the server's resident memory (VmRSS) grew,
// divided by the number of connections, and its thread counts.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/args.h"
#include "common/endpoint.h"
#include "common/server_process.h"
#include "common/unique_fd.h"
#include "load/conversation.h"

namespace {

constexpr const char *kUsage = "usage: bench_idle --server PROGRAM [--conns N] [--transport unix|inet]\n";
constexpr auto kLimit = std::chrono::milliseconds(10000);
constexpr auto kSettle = std::chrono::milliseconds(300);

int fail(const std::string &what) {
    std::fprintf(stderr, "bench_idle: %s\n", what.c_str());
    return 1;
}

bool negotiate(const bench::endpoint &where, const bench::conversation &c, bench::unique_fd &fd,
               std::string &err) {
    fd = where.connect(err);
    if (!fd.valid()) return false;
    const bench::step &s = c.opening.front();
    return bench::write_all(fd.get(), c.data.data() + s.offset, s.len, kLimit, err) &&
           bench::read_reply(fd.get(), s.expect, kLimit, err);
}

// Waits until the server runs `want` threads (or a few seconds pass): a
// connection thread may still be starting or ending when the client side
// is done.
long settle_threads(pid_t pid, long want) {
    auto until = std::chrono::steady_clock::now() + kLimit;
    long t = bench::read_proc_status(pid).threads;
    while (t != want && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        t = bench::read_proc_status(pid).threads;
    }
    std::this_thread::sleep_for(kSettle);
    return t;
}

}  // namespace

int main(int argc, char **argv) {
    bench::args a;
    std::string err;
    double conns;
    if (!a.parse(argc, argv, err) || !a.unknown({"server", "conns", "transport"}).empty() ||
        a.str("server").empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (!a.num("conns", 1000, conns, err) || conns < 1)
        return fail(err.empty() ? "--conns must be 1 or more" : err);
    auto n = static_cast<size_t>(conns);
    // Both sides hold one descriptor per connection; the server inherits
    // the raised limit.
    long limit = bench::raise_nofile(static_cast<long>(n) + 64);
    if (limit < static_cast<long>(n) + 16)
        return fail("cannot raise the limit on open files to hold the connections");

    bench::endpoint where;
    bench::server_process server;
    auto kind = a.str("transport", "unix") == "inet" ? bench::transport::inet : bench::transport::unix_socket;
    if (!where.make(kind, err) || !server.start(a.str("server"), where.spec(), err)) return fail(err);
    const bench::conversation c = bench::build_conversation(0);

    long base_threads;
    {
        // Its thread has answered, so it runs: one more than the baseline.
        bench::unique_fd first;
        if (!negotiate(where, c, first, err)) return fail(err);
        base_threads = bench::read_proc_status(server.pid()).threads - 1;
    }
    base_threads = settle_threads(server.pid(), base_threads);
    bench::proc_status before = bench::read_proc_status(server.pid());

    std::vector<bench::unique_fd> held(n);
    for (auto &fd : held)
        if (!negotiate(where, c, fd, err)) return fail(err);
    long threads = settle_threads(server.pid(), base_threads + static_cast<long>(n));
    bench::proc_status after = bench::read_proc_status(server.pid());
    held.clear();
    if (!server.stop(err)) return fail(err);

    if (before.rss_kib < 0 || after.rss_kib < 0) return fail("cannot read the server's /proc status");
    double per_conn = static_cast<double>(after.rss_kib - before.rss_kib) / static_cast<double>(n);
    std::printf(
        "conns=%zu rss_before_kib=%ld rss_after_kib=%ld per_conn_kib=%.1f threads_before=%ld "
        "threads_after=%ld\n",
        n, before.rss_kib, after.rss_kib, per_conn, before.threads, threads);
    return 0;
}
