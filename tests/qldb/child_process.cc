/*
 * Forks a child that sends raw ints through a pipe, which the parent polls with a time limit, so a
 * stuck child shows up as a missing value. The parent closes its write end, so a child that has
 * exited gives end of file. Once finished_cleanly has reaped the child, reaped_ keeps the
 * destructor from signalling that pid again. run_in_child drains the values first and appends -999
 * when the child did not end with status 0 in time.
 */
#include "child_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace qldb_test {

ChildProcess::ChildProcess(const std::function<void(const Report &)> &body) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        close(fds[0]);
        const int out = fds[1];
        body([out](int value) {
            if (write(out, &value, sizeof value) != sizeof value) _exit(3);
        });
        // _exit skips the exit handlers and stdio buffers that fork copied from the parent, so
        // buffered test output is not written twice.
        _exit(0);
    }
    close(fds[1]);
    read_fd_ = fds[0];
}

ChildProcess::~ChildProcess() {
    if (!reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close(read_fd_);
}

std::optional<int> ChildProcess::next(int timeout_ms) {
    struct pollfd p {
        read_fd_, POLLIN, 0
    };
    if (poll(&p, 1, timeout_ms) != 1) return std::nullopt;
    int value = 0;
    if (read(read_fd_, &value, sizeof value) != sizeof value) return std::nullopt;
    return value;
}

bool ChildProcess::finished_cleanly(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reaped_ = true;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<int> run_in_child(const std::function<void(const ChildProcess::Report &)> &body) {
    ChildProcess child(body);
    std::vector<int> values;
    while (auto value = child.next()) values.push_back(*value);
    if (!child.finished_cleanly()) values.push_back(-999);
    return values;
}

}  // namespace qldb_test
