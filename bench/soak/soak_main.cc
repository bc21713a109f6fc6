// bench_soak: many messages through one filter process, over connections
// that come and go, watching the filter's resident memory, descriptors and
// threads in /proc. At every checkpoint the connections have all quit and the
// filter has settled; growth is measured from the first checkpoint on (the
// messages before it are the warm-up).
//
//   bench_soak --server PROGRAM [--messages N] [--every N] [--conns N]
//              [--per-conn N]
//
// Prints one "soak:" line per checkpoint and then
//   bench: soak_rss_growth_kib=N
//   bench: soak_fd_growth=N
//   bench: soak_thread_growth=N
// Exits non-zero when a reply is wrong or the filter does not end cleanly
// (under the sanitizer: when its leak check fails).
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/args.h"
#include "common/endpoint.h"
#include "common/server_process.h"
#include "common/wire.h"
#include "wire/protocol.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kReplyLimit = 30s;

std::string strs(std::initializer_list<std::string_view> parts) {
    std::string s;
    for (std::string_view p : parts) {
        s.append(p);
        s.push_back('\0');
    }
    return s;
}

// Frames to send at once, and the reply letters due for them, in order.
struct exchange {
    bench::bytes out;
    std::string replies;
};

exchange make(std::initializer_list<std::pair<char, std::string>> frames, std::string replies) {
    exchange e;
    for (const auto &[letter, payload] : frames) bench::append_frame(e.out, letter, payload);
    e.replies = std::move(replies);
    return e;
}

std::string optneg() {
    unsigned char b[12];
    bench::put_be32(b, vwire::kVersion);
    bench::put_be32(b + 4, vwire::action::offer_all);
    bench::put_be32(b + 8, 0);
    return std::string(reinterpret_cast<char *>(b), sizeof b);
}

struct script {
    std::vector<exchange> opening, message, aborted;
    exchange quit;
};

script build_script() {
    std::string connect = strs({"client.example.com"});
    connect += '4';
    connect.append("\x04\x01", 2);
    connect += strs({"198.51.100.7"});
    script s;
    s.opening = {
        make({{'O', optneg()}}, "O"),
        make({{'D', "C" + strs({"j", "mx.example.org", "{daemon_name}", "MTA"})}, {'C', connect}}, "c"),
        make({{'D', "H" + strs({"{tls_version}", "TLSv1.3"})}, {'H', strs({"client.example.com"})}}, "c"),
        make({{'U', strs({"HELP"})}}, "c"),
    };
    s.message = {
        make({{'D', "M" + strs({"{mail_addr}", "alice@example.com"})},
              {'M', strs({"<alice@example.com>", "SIZE=1000"})}},
             "c"),
        make({{'D', "R" + strs({"{rcpt_addr}", "bob@example.net"})}, {'R', strs({"<bob@example.net>"})}},
             "c"),
        make(
            {{'D', "R" + strs({"{rcpt_addr}", "nobody@example.net"})}, {'R', strs({"<nobody@example.net>"})}},
            "y"),
        make({{'D', "T" + strs({"i", "4AB3C2D1"})}, {'T', ""}}, "c"),
        make({{'L', strs({"From", "Alice Example <alice@example.com>"})},
              {'L', strs({"Subject", "Quarterly figures and the meeting on Thursday"})},
              {'L', strs({"Message-ID", "<20250603081402.GA17234@client.example.com>"})}},
             "ccc"),
        make({{'N', ""}}, "c"),
        make({{'B', std::string(2000, 'b') + "\r\n"}}, "c"),
        make({{'D', "E" + strs({"{msg_id}", "<m@mx.example.org>"})}, {'E', ""}}, "hmi+2-ebpqc"),
    };
    // A message the mail server gives up on after the sender.
    s.aborted = {
        make({{'M', strs({"<carol@example.com>"})}}, "c"),
        make({{'A', ""}}, ""),
    };
    s.quit = make({{'Q', ""}}, "");
    return s;
}

bool play(int fd, const exchange &e, std::string &err) {
    if (!bench::write_all(fd, e.out.data(), e.out.size(), kReplyLimit, err)) return false;
    for (char want : e.replies)
        if (!bench::read_reply(fd, want, kReplyLimit, err)) return false;
    return true;
}

// One connection: the opening, messages while the budget lasts (at most
// per_conn, every tenth one abandoned after its sender), quit.
bool one_connection(const bench::endpoint &where, const script &s, std::atomic<long> &left, long per_conn,
                    std::string &err) {
    bench::unique_fd fd = where.connect(err);
    if (!fd.valid()) return false;
    for (const exchange &e : s.opening)
        if (!play(fd.get(), e, err)) return false;
    for (long i = 0; i < per_conn && left.fetch_sub(1) > 0; ++i) {
        const auto &steps = i % 10 == 9 ? s.aborted : s.message;
        for (const exchange &e : steps)
            if (!play(fd.get(), e, err)) return false;
    }
    if (!play(fd.get(), s.quit, err)) return false;
    // The filter closes after quit; wait for that, so that the connection
    // is gone before the next checkpoint looks.
    char byte;
    if (read(fd.get(), &byte, 1) != 0) {
        err = "no end of file after quit";
        return false;
    }
    return true;
}

// Sends `count` messages over `conns` connections that each quit after
// per_conn messages and are then opened again.
bool drive(const bench::endpoint &where, const script &s, long count, size_t conns, long per_conn,
           std::string &err) {
    std::atomic<long> left{count};
    std::atomic<bool> failed{false};
    std::string first_err;
    std::atomic_flag err_taken = ATOMIC_FLAG_INIT;
    std::vector<std::thread> workers;
    for (size_t i = 0; i < conns; ++i)
        workers.emplace_back([&] {
            while (!failed && left.load() > 0) {
                std::string e;
                if (!one_connection(where, s, left, per_conn, e)) {
                    failed = true;
                    if (!err_taken.test_and_set()) first_err = e;
                    return;
                }
            }
        });
    for (auto &w : workers) w.join();
    err = first_err;
    return !failed;
}

long count_fds(pid_t pid) {
    DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) return -1;
    long n = 0;
    while (const dirent *e = readdir(dir))
        if (e->d_name[0] != '.') ++n;
    closedir(dir);
    return n;
}

struct sample {
    long rss_kib, fds, threads;
};

// The filter once its connection threads have gone: waits (up to ten
// seconds) until it has no more threads than when it was idle.
sample settle(pid_t pid, long idle_threads) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    bench::proc_status st = bench::read_proc_status(pid);
    while (st.threads > idle_threads && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        st = bench::read_proc_status(pid);
    }
    return {st.rss_kib, count_fds(pid), st.threads};
}

int fail(const std::string &what) {
    std::fprintf(stderr, "bench_soak: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    bench::args a;
    std::string err;
    if (!a.parse(argc, argv, err) ||
        !a.unknown({"server", "messages", "every", "conns", "per-conn"}).empty() || a.str("server").empty()) {
        std::fputs(
            "usage: bench_soak --server PROGRAM [--messages N] [--every N] [--conns N] [--per-conn N]\n",
            stderr);
        return 2;
    }
    double messages, every, conns, per_conn;
    if (!a.num("messages", 1000000, messages, err) || !a.num("every", 100000, every, err) ||
        !a.num("conns", 64, conns, err) || !a.num("per-conn", 25, per_conn, err))
        return fail(err);
    if (every < 1 || messages < every || conns < 1 || per_conn < 1) return fail("bad sizes");

    bench::endpoint where;
    bench::server_process server;
    if (!where.make(bench::transport::unix_socket, err) || !server.start(a.str("server"), where.spec(), err))
        return fail(err);
    const long idle_threads = bench::read_proc_status(server.pid()).threads;
    const script s = build_script();

    std::vector<sample> samples;
    long sent = 0;
    while (sent < static_cast<long>(messages)) {
        const long batch = std::min(static_cast<long>(every), static_cast<long>(messages) - sent);
        if (!drive(where, s, batch, static_cast<size_t>(conns), static_cast<long>(per_conn), err))
            return fail(err);
        sent += batch;
        const sample now = settle(server.pid(), idle_threads);
        samples.push_back(now);
        std::printf("soak: messages=%ld rss_kib=%ld fds=%ld threads=%ld\n", sent, now.rss_kib, now.fds,
                    now.threads);
        std::fflush(stdout);
    }
    if (!server.stop(err)) return fail(err);
    const sample &first = samples.front(), &last = samples.back();
    std::printf("bench: soak_rss_growth_kib=%ld\n", last.rss_kib - first.rss_kib);
    std::printf("bench: soak_fd_growth=%ld\n", last.fds - first.fds);
    std::printf("bench: soak_thread_growth=%ld\n", last.threads - first.threads);
    return 0;
}
