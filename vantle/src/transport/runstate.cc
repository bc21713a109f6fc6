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
// Written once, under make_mutex, and read by every waiting thread.
struct wake_pipe {
    std::atomic<int> read_end{-1};
    std::atomic<int> write_end{-1};
};

std::atomic<int> run_state{0};
wake_pipe end_now;   // state 2
wake_pipe any_stop;  // state 1 or 2
std::mutex make_mutex;

bool make_pipe(wake_pipe &p) {
    if (p.read_end.load(std::memory_order_acquire) >= 0) return true;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    p.write_end.store(fds[1], std::memory_order_release);
    p.read_end.store(fds[0], std::memory_order_release);
    return true;
}

// The pipes are kept for the life of the process once made: a descriptor
// that a poller has in hand must never be closed and reused under it. A
// failed attempt is tried again by the next caller.
bool make_pipes() {
    std::lock_guard<std::mutex> lock(make_mutex);
    return make_pipe(end_now) && make_pipe(any_stop);
}

void signal_pipe(const wake_pipe &p) {
    int fd = p.write_end.load(std::memory_order_acquire);
    if (fd < 0) return;
    // A pipe stays readable until drained, so one byte serves every poller;
    // a full pipe (EAGAIN) is already readable.
    char byte = 1;
    ssize_t ignored = write(fd, &byte, 1);
    (void)ignored;
}

void drain_pipe(const wake_pipe &p) {
    char sink[64];
    int fd = p.read_end.load(std::memory_order_acquire);
    if (fd >= 0)
        while (read(fd, sink, sizeof sink) > 0) {
        }
}
}  // namespace

int va_stop() {
    return run_state.load(std::memory_order_acquire);
}

bool va_run_prepare() {
    return make_pipes();
}

namespace {
// qlfi_main makes the pipes before it serves; code that waits outside it
// (a connection driven by hand) makes them on first use.
int read_end(const wake_pipe &p) {
    int fd = p.read_end.load(std::memory_order_acquire);
    if (fd < 0 && make_pipes()) fd = p.read_end.load(std::memory_order_acquire);
    return fd;
}
}  // namespace

int va_wake_fd() {
    return read_end(end_now);
}

int va_stop_wake_fd() {
    return read_end(any_stop);
}

void va_stop_vantles(int how) {
    // A stop asked for before qlfi_main still leaves the pipes readable.
    (void)make_pipes();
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
    run_state.store(0, std::memory_order_release);
    drain_pipe(end_now);
    drain_pipe(any_stop);
}
