// bench_compare: the library filter against the raw responder, run
// alternately (library, limit, library, limit, ...) in fresh processes for
// each case, so that drift on the machine hits both sides alike. Prints
// per case the median over the pairs of library/limit for messages per
// second and for p99 round-trip latency:
//
//   bench: unix_c8_msgs ratio=R
//   bench: unix_c8_p99 ratio=R
//
// followed by indented lines with the absolute figures, and per case
//
//   bench: unix_c8_generator ratio=R [generator-bound]
//
// the load generator's CPU per message over the raw responder's. The
// generator shares the machine with the server; unless it costs well under
// what the least possible server costs (kGeneratorBound of it), its own
// pace shows in every figure and the ratios describe it rather than the
// library, so the case is marked "generator-bound". A case is
// TRANSPORT:CONNS with TRANSPORT unix or inet. Targets are reported, never
// enforced: the exit status says only whether every run worked.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/args.h"
#include "common/endpoint.h"
#include "common/server_process.h"
#include "load/run.h"

namespace {

constexpr const char *kUsage =
    "usage: bench_compare --lib PROGRAM --raw PROGRAM [--case unix:N | inet:N ...] [--pairs P]\n"
    "                     [--seconds S | --messages M] [--body-bytes B]\n";

// The library at the limit: messages per second at least this share of the
// raw responder's (TCP loopback has more kernel work per command, which
// both sides share, and a little more room), p99 latency at most this much
// above it.
constexpr double kMsgsTargetUnix = 0.95;
constexpr double kMsgsTargetInet = 0.90;
constexpr double kP99Target = 1.10;
// "Well below the raw responder": the generator's CPU per message under half
// of the responder's.
constexpr double kGeneratorBound = 0.5;

struct test_case {
    bench::transport kind;
    size_t conns;
    std::string name;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

bool parse_case(const std::string &s, test_case &out) {
    auto colon = s.find(':');
    if (colon == std::string::npos) return false;
    std::string kind = s.substr(0, colon);
    if (kind != "unix" && kind != "inet") return false;
    long n = std::atol(s.c_str() + colon + 1);
    if (n <= 0) return false;
    out.kind = kind == "inet" ? bench::transport::inet : bench::transport::unix_socket;
    out.conns = static_cast<size_t>(n);
    out.name = kind + "_c" + std::to_string(n);
    return true;
}

bool one_run(const std::string &program, const test_case &tc, bench::load_options opt, bench::load_result &r,
             std::string &err) {
    bench::endpoint where;
    bench::server_process server;
    if (!where.make(tc.kind, err) || !server.start(program, where.spec(), err)) return false;
    opt.conns = tc.conns;
    opt.server_pid = server.pid();
    if (!bench::run_load(where, opt, r, err)) return false;
    return server.stop(err);
}

struct side {
    std::vector<bench::load_result> runs;

    std::vector<double> pick(double (*f)(const bench::load_result &)) const {
        std::vector<double> v;
        for (const auto &r : runs) v.push_back(f(r));
        return v;
    }
    void describe(const char *case_name, const char *who) const {
        std::printf(
            "  %s %-7s %8.0f msg/s %9.0f rtt/s  p50 %7.1f us  p99 %7.1f us  server cpu %6.1f us/msg  "
            "generator cpu %6.1f us/msg\n",
            case_name, who, median(pick([](const bench::load_result &r) { return r.msgs_per_s(); })),
            median(pick([](const bench::load_result &r) { return r.rtts_per_s(); })),
            median(pick([](const bench::load_result &r) { return r.p50_us; })),
            median(pick([](const bench::load_result &r) { return r.p99_us; })),
            median(pick([](const bench::load_result &r) { return r.server_cpu_us_per_msg(); })),
            median(pick([](const bench::load_result &r) { return r.own_cpu_us_per_msg(); })));
    }
};

bool run_case(const test_case &tc, const std::string &lib, const std::string &raw, int pairs,
              const bench::load_options &opt) {
    side a, b;
    std::vector<double> msgs, p99, cpu, gen;
    for (int p = 0; p < pairs; ++p) {
        bench::load_result ra, rb;
        std::string err;
        if (!one_run(lib, tc, opt, ra, err) || !one_run(raw, tc, opt, rb, err)) {
            std::fprintf(stderr, "bench_compare: %s: %s\n", tc.name.c_str(), err.c_str());
            return false;
        }
        std::printf("    %s pair %d library %s\n    %s pair %d limit   %s\n", tc.name.c_str(), p + 1,
                    bench::format_result(ra).c_str(), tc.name.c_str(), p + 1,
                    bench::format_result(rb).c_str());
        std::fflush(stdout);
        a.runs.push_back(ra);
        b.runs.push_back(rb);
        msgs.push_back(rb.msgs_per_s() > 0 ? ra.msgs_per_s() / rb.msgs_per_s() : 0);
        p99.push_back(rb.p99_us > 0 ? ra.p99_us / rb.p99_us : 0);
        double ca = ra.server_cpu_us_per_msg(), cb = rb.server_cpu_us_per_msg();
        if (ca > 0 && cb > 0) cpu.push_back(ca / cb);
        if (cb > 0) gen.push_back(rb.own_cpu_us_per_msg() / cb);
    }
    double msgs_target = tc.kind == bench::transport::unix_socket ? kMsgsTargetUnix : kMsgsTargetInet;
    double rm = median(msgs), rp = median(p99);
    std::printf("bench: %s_msgs ratio=%.3f\n", tc.name.c_str(), rm);
    std::printf("bench: %s_p99 ratio=%.3f\n", tc.name.c_str(), rp);
    double rg = gen.empty() ? -1 : median(gen);
    bool bound = rg < 0 || rg >= kGeneratorBound;
    std::printf("bench: %s_generator ratio=%.3f%s\n", tc.name.c_str(), rg, bound ? " generator-bound" : "");
    a.describe(tc.name.c_str(), "library");
    b.describe(tc.name.c_str(), "limit");
    std::printf("  %s targets: msgs >= %.2f %s; p99 <= %.2f %s; server cpu per message library/limit %.2f\n",
                tc.name.c_str(), msgs_target, rm >= msgs_target ? "met" : "MISSED", kP99Target,
                rp <= kP99Target ? "met" : "MISSED", median(cpu));
    if (bound)
        std::printf(
            "  %s generator-bound: the generator's CPU per message is %.2f of the raw responder's, "
            "not below %.2f; the ratios above describe the generator more than the library\n",
            tc.name.c_str(), rg, kGeneratorBound);
    // One connection: the generator and the server take turns, and each
    // sleeps and is woken once per command, which is most of what a command
    // costs either of them. No generator gets below the responder there;
    // its time is in every round trip of both sides alike.
    if (bound && tc.conns == 1)
        std::printf(
            "  %s: with one connection both sides wait for each other once per command; the "
            "ratios compare round trips that include the same generator time\n",
            tc.name.c_str());
    std::fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    bench::args a;
    std::string err;
    if (!a.parse(argc, argv, err) ||
        !a.unknown({"lib", "raw", "case", "pairs", "seconds", "messages", "body-bytes"}).empty() ||
        a.str("lib").empty() || a.str("raw").empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    double pairs, seconds, messages, body;
    if (!a.num("pairs", 3, pairs, err) || !a.num("seconds", 2, seconds, err) ||
        !a.num("messages", 0, messages, err) || !a.num("body-bytes", 20 * 1024, body, err) || pairs < 1) {
        std::fprintf(stderr, "bench_compare: %s\n", err.empty() ? "--pairs must be 1 or more" : err.c_str());
        return 2;
    }
    std::vector<std::string> specs = a.all("case");
    if (specs.empty()) specs = {"unix:1", "unix:8", "unix:64", "inet:8"};
    std::vector<test_case> cases;
    for (const std::string &s : specs) {
        test_case tc;
        if (!parse_case(s, tc)) {
            std::fprintf(stderr, "bench_compare: bad case %s (want unix:N or inet:N)\n", s.c_str());
            return 2;
        }
        cases.push_back(tc);
    }

    bench::load_options opt;
    opt.seconds = seconds;
    opt.messages = static_cast<long>(messages);
    opt.body_bytes = static_cast<size_t>(body);
    for (const test_case &tc : cases)
        if (!run_case(tc, a.str("lib"), a.str("raw"), static_cast<int>(pairs), opt)) return 1;
    return 0;
}
