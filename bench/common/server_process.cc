/*
 * Runs a server as a child process and reads its CPU time, memory and thread count. start() forks,
 * executes the program with its standard output on a pipe, and waits for the first line on it.
 * pid_ ties the methods together: start() sets it as soon as the fork succeeds, stop() resets it
 * once there is nothing left to wait for, and the destructor kills and reaps a child that remains.
 * Figures for a pid have to be read before stop(), because the process is gone afterwards.
 */
#include "common/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "common/unique_fd.h"

extern char **environ;

namespace bench {

namespace {

constexpr int kReadyWaitMs = 10000;
constexpr auto kStopWait = std::chrono::seconds(10);

std::string describe_status(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// Reads the child's first line; true when it is "ready".
bool wait_ready_line(int fd, std::string &err) {
    std::string line;
    // One fixed deadline for the whole line: the time left is worked out anew on each pass, so
    // neither signals nor a line arriving in pieces can extend it.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyWaitMs);
    while (line.find('\n') == std::string::npos) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            err = "the server did not report ready in time";
            return false;
        }
        char c[64];
        ssize_t n = read(fd, c, sizeof c);
        if (n < 0 && errno == EINTR) continue;
        // End of file means that no process holds the write end any more, normally because the
        // child has exited or could not execute the program.
        if (n <= 0) {
            err = "the server ended before it was ready";
            return false;
        }
        line.append(c, static_cast<size_t>(n));
    }
    // The newline is part of the match, so "ready now" is refused. Text after the first line that
    // came with the same read is ignored.
    if (line.rfind("ready\n", 0) != 0) {
        err = "unexpected first line from the server: " + line;
        return false;
    }
    return true;
}

}  // namespace

server_process::~server_process() {
    if (pid_ > 0) {
        // SIGKILL cannot be caught, so the waitpid() that follows gets its answer, and reaping
        // leaves no zombie behind.
        kill(pid_, SIGKILL);
        int status = 0;
        (void)waitpid(pid_, &status, 0);
    }
}

namespace {
// The environment of a socket-activated server, made before the fork: the
// child only writes its own pid into the LISTEN_PID entry, which needs no
// allocation.
struct activation_env {
    std::vector<std::string> vars;
    std::vector<char *> envp;
    static constexpr char kPid[] = "LISTEN_PID=";

    activation_env() {
        // LISTEN_ variables inherited from the parent are dropped, so the child sees just the two
        // set here.
        for (char **e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "LISTEN_", 7) != 0) vars.emplace_back(*e);
        vars.emplace_back("LISTEN_FDS=1");
        // Reserves room for the digits and a NUL. This entry must stay last, as set_pid() finds it
        // with vars.back().
        vars.emplace_back(std::string(kPid) + std::string(24, '\0'));
        // Pointers are taken only after vars is complete, because growing the vector could move
        // the strings and leave envp dangling.
        for (auto &v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
    }
    // In the child, after fork.
    void set_pid(pid_t pid) {
        char digits[24];
        size_t n = 0;
        auto v = static_cast<unsigned long>(pid);
        // Digits come out lowest first and are copied in reverse: pid 407 is stored as 7, 0, 4 and
        // written as "407". The target starts at sizeof kPid - 1, which is just after the "=".
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        char *out = vars.back().data() + sizeof kPid - 1;
        while (n > 0) *out++ = digits[--n];
        *out = '\0';
    }
};
}  // namespace

bool server_process::start(const std::string &program, const std::string &spec, std::string &err,
                           int listen_fd) {
    std::optional<activation_env> activated;
    // Built before the fork, and only for a socket-activated start; otherwise the child inherits
    // the environment unchanged.
    if (listen_fd >= 0) activated.emplace();
    int fds[2];
    // O_CLOEXEC closes both original pipe ends when the program is executed. The copy that dup2()
    // puts on standard output does not carry the flag and stays open.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        err = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    unique_fd rd(fds[0]);
    unique_fd wr(fds[1]);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        err = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        // This comes before descriptor 3 is set up, since the pipe's write end may itself be 3 and
        // would be replaced there.
        if (dup2(wr.get(), STDOUT_FILENO) < 0) _exit(127);
        char *argv[] = {const_cast<char *>(program.c_str()), const_cast<char *>(spec.c_str()), nullptr};
        if (listen_fd >= 0) {
            constexpr int kFirst = 3;
            // dup2() onto the same number does nothing and would keep a close-on-exec flag, so a
            // listen_fd that is already 3 has its flag cleared instead.
            if (listen_fd == kFirst ? fcntl(kFirst, F_SETFD, 0) != 0 : dup2(listen_fd, kFirst) != kFirst)
                _exit(127);
            activated->set_pid(getpid());
            execve(argv[0], argv, activated->envp.data());
        } else {
            execv(argv[0], argv);
        }
        std::fprintf(stderr, "bench: cannot run %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    // Stored before waiting, so that a server which never reports ready is still killed by the
    // destructor.
    pid_ = pid;
    // The parent's copy of the write end must be closed, or the read would never see end of file
    // when the child dies early.
    wr.reset();
    return wait_ready_line(rd.get(), err);
}

bool server_process::stop(std::string &err) {
    if (pid_ <= 0) return true;
    kill(pid_, SIGTERM);
    auto until = std::chrono::steady_clock::now() + kStopWait;
    int status = 0;
    for (;;) {
        // WNOHANG gives 0 while the child still runs; the loop then sleeps 5 ms and asks again
        // until the deadline.
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) break;
        if (r < 0 && errno != EINTR) {
            err = std::string("waitpid: ") + std::strerror(errno);
            pid_ = -1;
            return false;
        }
        if (std::chrono::steady_clock::now() > until) {
            err = "the server did not stop within 10 seconds of SIGTERM";
            return false;  // the destructor kills it
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The child is reaped and its pid may be reused, so the destructor must not signal it.
    pid_ = -1;
    // Only exit status 0 counts as success. A server that dies of the SIGTERM itself, without
    // handling it, is reported as a failure.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        err = "the server ended with " + describe_status(status);
        return false;
    }
    return true;
}

double process_cpu_seconds(pid_t pid) {
    clockid_t clock;
    timespec ts{};
    if (clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &ts) == 0)
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    // Fallback: utime and stime (fields 14 and 15) of /proc/PID/stat, in
    // clock ticks. The command name (field 2) may hold spaces, so counting
    // starts after its closing parenthesis.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = all.rfind(')');
    if (close == std::string::npos) return -1;
    // Skips the parenthesis and the space after it, so the first word read is field 3. With 150
    // and 50 ticks at 100 ticks per second the result is 2.0.
    std::istringstream fields(all.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && (fields >> f); ++i) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) stime = std::stoull(f);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

proc_status read_proc_status(pid_t pid) {
    proc_status st;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    // Takes the first word of each line and discards the rest. A field that does not appear keeps
    // its -1.
    while (in >> key) {
        if (key == "VmRSS:") in >> st.rss_kib;
        if (key == "Threads:") in >> st.threads;
        std::string rest;
        std::getline(in, rest);
    }
    return st;
}

long raise_nofile(long want) {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < static_cast<rlim_t>(want)) {
        rlim_t target = static_cast<rlim_t>(want);
        // The hard limit caps the request: want 4096 with soft 1024 and hard 2048 gives 2048. The
        // limit is read back after setting, so a refused change shows in the result. A soft limit
        // already high enough is left alone.
        if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < target) target = rl.rlim_max;
        rl.rlim_cur = target;
        (void)setrlimit(RLIMIT_NOFILE, &rl);
        (void)getrlimit(RLIMIT_NOFILE, &rl);
    }
    return rl.rlim_cur == RLIM_INFINITY ? want : static_cast<long>(rl.rlim_cur);
}

}  // namespace bench
