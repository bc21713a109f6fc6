// bench_load: one run of the load generator, for measuring by hand and for
// profiling. Either starts a server itself (--server PROGRAM, on a fresh
// Unix socket or loopback port) or drives one that is already listening
// (--connect SPEC, with --pid PID for its CPU time). Prints one line of
// key=value figures.
#include <cstdio>
#include <string>
#include <string_view>

#include "common/args.h"
#include "common/endpoint.h"
#include "common/server_process.h"
#include "load/run.h"

namespace {

constexpr const char *kUsage =
    "usage: bench_load (--server PROGRAM [--transport unix|inet] | --connect SPEC [--pid PID])\n"
    "                  [--conns N] [--seconds S | --messages M] [--body-bytes B]\n"
    "                  [--order send-first | read-first]   (the epoll loop's; see BENCH_LOOP)\n";

int fail(const std::string &what) {
    std::fprintf(stderr, "bench_load: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    bench::args a;
    std::string err;
    if (!a.parse(argc, argv, err) ||
        !a.unknown({"server", "transport", "connect", "pid", "conns", "seconds", "messages", "body-bytes",
                    "order"})
             .empty() ||
        a.str("server").empty() == a.str("connect").empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    double conns, seconds, messages, body, pid;
    if (!a.num("conns", 1, conns, err) || !a.num("seconds", 2, seconds, err) ||
        !a.num("messages", 0, messages, err) || !a.num("body-bytes", 20 * 1024, body, err) ||
        !a.num("pid", -1, pid, err))
        return fail(err);

    bench::load_options opt;
    opt.conns = static_cast<size_t>(conns);
    opt.seconds = seconds;
    opt.messages = static_cast<long>(messages);
    opt.body_bytes = static_cast<size_t>(body);
    std::string order = a.str("order", "send-first");
    if (order != "send-first" && order != "read-first") {
        std::fputs(kUsage, stderr);
        return 2;
    }
    opt.send_first = order == "send-first";

    bench::endpoint where;
    bench::server_process server;
    if (!a.str("connect").empty()) {
        if (!where.adopt(a.str("connect"), err)) return fail(err);
        opt.server_pid = static_cast<pid_t>(pid);
    } else {
        auto kind =
            a.str("transport", "unix") == "inet" ? bench::transport::inet : bench::transport::unix_socket;
        if (!where.make(kind, err) || !server.start(a.str("server"), where.spec(), err)) return fail(err);
        opt.server_pid = server.pid();
    }

    bench::load_result r;
    if (!bench::run_load(where, opt, r, err)) return fail(err);
    if (!a.str("server").empty() && !server.stop(err)) return fail(err);
    // The order is the epoll loop's choice; the io_uring loop always reads
    // a reply before it sends the next command.
    std::string order_field;
    if (std::string_view(r.loop) == "epoll") order_field.append(" order=").append(order);
    std::printf("conns=%zu%s %s\n", opt.conns, order_field.c_str(), bench::format_result(r).c_str());
    return 0;
}
