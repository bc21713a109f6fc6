// The transport's run state, and the wake-ups that let waits in other
// threads see a change of it: a pipe readable from the first stop request on
// (the accept loop), a pipe readable only once every connection must end now
// (polled reads and writes on connections), and, at that point too, the
// shutdown of every socket a thread sleeps on in a blocking read.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "internal/transport.h"
#include "transport/blocked_reads.h"
#include "transport/stop_wake.h"

namespace {
struct wake_pipe {
    int read_end = -1;
    int write_end = -1;
};

std::atomic<int> run_state{0};
wake_pipe end_now;   // state 2
wake_pipe any_stop;  // state 1 or 2
std::once_flag pipes_once;

void make_pipe(wake_pipe &p) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        p.read_end = fds[0];
        p.write_end = fds[1];
    }
}

// The pipes are made once and kept for the life of the process: a descriptor
// that a poller has in hand must never be closed and reused under it.
void make_pipes() {
    std::call_once(pipes_once, [] {
        make_pipe(end_now);
        make_pipe(any_stop);
    });
}

void signal_pipe(const wake_pipe &p) {
    if (p.write_end < 0) return;
    // A pipe stays readable until drained, so one byte serves every poller;
    // a full pipe (EAGAIN) is already readable.
    char byte = 1;
    ssize_t ignored = write(p.write_end, &byte, 1);
    (void)ignored;
}

void drain_pipe(const wake_pipe &p) {
    char sink[64];
    if (p.read_end >= 0)
        while (read(p.read_end, sink, sizeof sink) > 0) {
        }
}
}  // namespace

int va_stop() {
    return run_state.load(std::memory_order_acquire);
}

int va_wake_fd() {
    make_pipes();
    return end_now.read_end;
}

int va_stop_wake_fd() {
    make_pipes();
    return any_stop.read_end;
}

void va_stop_vantles(int how) {
    make_pipes();
    int cur = run_state.load(std::memory_order_acquire);
    // The state only moves forward: a graceful request never undoes "end now".
    while (how > cur && !run_state.compare_exchange_weak(cur, how, std::memory_order_acq_rel)) {
    }
    if (how >= 1) signal_pipe(any_stop);
    if (how >= 2) {
        signal_pipe(end_now);
        va_wake_blocked_reads();
    }
}

void va_run_reset() {
    make_pipes();
    run_state.store(0, std::memory_order_release);
    drain_pipe(end_now);
    drain_pipe(any_stop);
}
