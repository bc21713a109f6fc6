// The transport's run state, and the wake-up pipe that lets waits in other
// threads see a request to end every connection now.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "internal/transport.h"

namespace {
std::atomic<int> run_state{0};
std::atomic<int> wake_read{-1};
int wake_write = -1;
std::once_flag wake_once;

void make_wake_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        wake_write = fds[1];
        wake_read.store(fds[0], std::memory_order_release);
    }
}
}  // namespace

int va_stop() {
    return run_state.load(std::memory_order_acquire);
}

int va_wake_fd() {
    std::call_once(wake_once, make_wake_pipe);
    return wake_read.load(std::memory_order_acquire);
}

void va_stop_vantles(int how) {
    std::call_once(wake_once, make_wake_pipe);
    int cur = run_state.load(std::memory_order_acquire);
    // The state only moves forward: a graceful request never undoes "end now".
    while (how > cur && !run_state.compare_exchange_weak(cur, how, std::memory_order_acq_rel)) {
    }
    if (how >= 2 && wake_write >= 0) {
        // The pipe stays readable from now on; one byte is enough for every poller.
        char byte = 1;
        ssize_t ignored = write(wake_write, &byte, 1);
        (void)ignored;
    }
}

void va_run_reset() {
    run_state.store(0, std::memory_order_release);
    int fd = va_wake_fd();
    char sink[64];
    if (fd >= 0)
        while (read(fd, sink, sizeof sink) > 0) {
        }
}
