// bench_noreply: a header-collecting filter that sees every step, with its
// steps answered and with them unanswered, run alternately in fresh
// processes (answered, unanswered, answered, ...) so that drift on the
// machine hits both alike. Prints the median messages per second of each,
// side by side, and their ratio:
//
//   bench: noreply_answered msgs_per_s=A
//   bench: noreply_unanswered msgs_per_s=U
//   bench: noreply ratio=U/A
//
// The generator offers every no-reply bit, as a mail server that can do
// without the answers does; the unanswered filter takes them all, so the
// generator sends each message's commands up to the end of message without
// waiting. Figures are reported, never enforced.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/args.h"
#include "common/endpoint.h"
#include "common/server_process.h"
#include "load/run.h"
#include "wire/protocol.h"

namespace {

constexpr const char *kUsage =
    "usage: bench_noreply --answered PROGRAM --unanswered PROGRAM [--conns N] [--pairs P]\n"
    "                     [--seconds S | --messages M] [--body-bytes B]\n";

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

bool one_run(const std::string &program, bench::load_options opt, bench::load_result &r, std::string &err) {
    bench::endpoint where;
    bench::server_process server;
    if (!where.make(bench::transport::unix_socket, err) || !server.start(program, where.spec(), err))
        return false;
    opt.server_pid = server.pid();
    if (!bench::run_load(where, opt, r, err)) return false;
    return server.stop(err);
}

}  // namespace

int main(int argc, char **argv) {
    bench::args a;
    std::string err;
    if (!a.parse(argc, argv, err) ||
        !a.unknown({"answered", "unanswered", "conns", "pairs", "seconds", "messages", "body-bytes"})
             .empty() ||
        a.str("answered").empty() || a.str("unanswered").empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    double conns, pairs, seconds, messages, body;
    if (!a.num("conns", 8, conns, err) || !a.num("pairs", 3, pairs, err) ||
        !a.num("seconds", 2, seconds, err) || !a.num("messages", 0, messages, err) ||
        !a.num("body-bytes", 20 * 1024, body, err) || pairs < 1 || conns < 1) {
        std::fprintf(stderr, "bench_noreply: %s\n",
                     err.empty() ? "--pairs and --conns must be 1 or more" : err.c_str());
        return 2;
    }
    bench::load_options answered;
    answered.conns = static_cast<size_t>(conns);
    answered.seconds = seconds;
    answered.messages = static_cast<long>(messages);
    answered.body_bytes = static_cast<size_t>(body);
    bench::load_options unanswered = answered;
    unanswered.unanswered = vwire::flag::nr_all;

    std::vector<double> with, without, ratio;
    for (int p = 0; p < static_cast<int>(pairs); ++p) {
        bench::load_result ra, ru;
        if (!one_run(a.str("answered"), answered, ra, err) ||
            !one_run(a.str("unanswered"), unanswered, ru, err)) {
            std::fprintf(stderr, "bench_noreply: %s\n", err.c_str());
            return 1;
        }
        std::printf("    pair %d answered   %s\n    pair %d unanswered %s\n", p + 1,
                    bench::format_result(ra).c_str(), p + 1, bench::format_result(ru).c_str());
        std::fflush(stdout);
        with.push_back(ra.msgs_per_s());
        without.push_back(ru.msgs_per_s());
        if (ra.msgs_per_s() > 0) ratio.push_back(ru.msgs_per_s() / ra.msgs_per_s());
    }
    std::printf("bench: noreply_answered msgs_per_s=%.1f\n", median(with));
    std::printf("bench: noreply_unanswered msgs_per_s=%.1f\n", median(without));
    std::printf("bench: noreply ratio=%.3f\n", median(ratio));
    std::printf("  %zu connections: steps answered %.0f msg/s, unanswered %.0f msg/s\n", answered.conns,
                median(with), median(without));
    return 0;
}
