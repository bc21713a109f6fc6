// Runs a piece of a test in a forked process that reports integers back
// through a pipe, so that fcntl locks (which belong to a process) can be
// held by one process and tried by another.
#ifndef TESTS_QLDB_CHILD_PROCESS_H
#define TESTS_QLDB_CHILD_PROCESS_H

#include <functional>
#include <optional>
#include <vector>

namespace qldb_test {

class ChildProcess {
  public:
    // Forks; the child calls body with a reporter and then _exits.
    using Report = std::function<void(int)>;
    explicit ChildProcess(const std::function<void(const Report &)> &body);
    ~ChildProcess();  // kills a child that is still running, and reaps it
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // The next reported value, or nothing when none came within timeout_ms
    // (or the child ended without reporting).
    std::optional<int> next(int timeout_ms = 10000);
    // Waits for the child to end; true when it ended normally with status 0.
    bool finished_cleanly(int timeout_ms = 10000);
    int pid() const { return pid_; }

  private:
    int pid_ = -1;
    int read_fd_ = -1;
    bool reaped_ = false;
};

// Runs body in a child and returns everything it reported.
std::vector<int> run_in_child(const std::function<void(const ChildProcess::Report &)> &body);

}  // namespace qldb_test

#endif
