// A benchmark server (the library filter or the raw responder) run as a
// child process: started with the connection specification as its one
// argument, ready once it prints "ready" on standard output, stopped with
// SIGTERM.
#ifndef BENCH_COMMON_SERVER_PROCESS_H
#define BENCH_COMMON_SERVER_PROCESS_H

#include <sys/types.h>

#include <string>

namespace bench {

class server_process {
  public:
    server_process() = default;
    server_process(const server_process &) = delete;
    server_process &operator=(const server_process &) = delete;
    // A server still running is killed.
    ~server_process();

    // Starts `program spec` and waits until it listens. False with a
    // message in err. With listen_fd, the server is started as a service
    // manager starts a socket-activated one: listen_fd becomes its
    // descriptor 3, and LISTEN_FDS=1 and LISTEN_PID say so.
    [[nodiscard]] bool start(const std::string &program, const std::string &spec, std::string &err,
                             int listen_fd = -1);
    // SIGTERM, then waits for the end. False with a message in err when the
    // server does not end within a few seconds or ends with a failure.
    [[nodiscard]] bool stop(std::string &err);

    [[nodiscard]] pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

// CPU time (user + system, all threads) that process pid has used so far,
// in seconds; negative when it cannot be read.
[[nodiscard]] double process_cpu_seconds(pid_t pid);

// Resident memory and thread count of a process, from /proc/PID/status.
struct proc_status {
    long rss_kib = -1;
    long threads = -1;
};
[[nodiscard]] proc_status read_proc_status(pid_t pid);

// Raises the soft limit on open descriptors to at least `want` (as far as
// the hard limit allows). Returns the soft limit now in force.
long raise_nofile(long want);

}  // namespace bench

#endif
