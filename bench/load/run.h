// One measured run of the load generator against a listening server.
#ifndef BENCH_LOAD_RUN_H
#define BENCH_LOAD_RUN_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/endpoint.h"

namespace bench {

struct load_options {
    size_t conns = 1;
    double seconds = 2.0;  // how long connections keep starting messages
    long messages = 0;     // when above 0: exactly this many per connection instead
    size_t body_bytes = 20 * 1024;
    pid_t server_pid = -1;  // whose CPU time to report; -1 for none
    // On epoll: send the next command once a reply is readable, then read
    // the reply (see epoll_loop.cc); false reads each reply before the next
    // command goes out. The io_uring loop always reads the reply first.
    bool send_first = true;
    // No-reply bits of the steps the server does not answer (it negotiates
    // them from the generator's offer of every bit).
    uint32_t unanswered = 0;
};

struct load_result {
    uint64_t messages = 0;
    uint64_t round_trips = 0;
    double elapsed_s = 0;
    double p50_us = 0;
    double p99_us = 0;
    double server_cpu_s = -1;  // negative when unknown
    double own_cpu_s = 0;
    const char *loop = "";  // "io_uring" or "epoll": how the generator ran

    [[nodiscard]] double msgs_per_s() const {
        return elapsed_s > 0 ? static_cast<double>(messages) / elapsed_s : 0;
    }
    [[nodiscard]] double rtts_per_s() const {
        return elapsed_s > 0 ? static_cast<double>(round_trips) / elapsed_s : 0;
    }
    // The load generator's own CPU per message, to set beside the server's:
    // a figure close to the server's means the generator, not the server,
    // sets the pace.
    [[nodiscard]] double own_cpu_us_per_msg() const {
        return messages > 0 ? own_cpu_s * 1e6 / static_cast<double>(messages) : -1;
    }
    [[nodiscard]] double server_cpu_us_per_msg() const {
        return messages > 0 && server_cpu_s >= 0 ? server_cpu_s * 1e6 / static_cast<double>(messages) : -1;
    }
};

// Opens the connections, negotiates and greets on each, sends one message
// on each to warm up, then measures: every connection sends messages, each
// command waiting for its reply as a mail server does, until the time or
// the message count is reached; then quits. Every reply is checked. False
// with a message in err on any failure.
[[nodiscard]] bool run_load(const endpoint &where, const load_options &opt, load_result &out,
                            std::string &err);

// key=value line of a result, for the command-line program and for logs.
[[nodiscard]] std::string format_result(const load_result &r);

}  // namespace bench

#endif
