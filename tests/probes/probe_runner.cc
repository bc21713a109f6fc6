/*
 * Starts a probe in a child process, collects its output and exit status, and prepares the file
 * copies and directories it works on. A test first asks a skip-reason function whether this
 * machine can run it, then makes a Sandbox, installs programs into it and hands a copy's path with
 * an Identity to run_probe. Sandbox and setid_skip_reason both pick their directory through
 * sandbox_base, so the check looks at the same candidates as the later use. Failures in run_probe,
 * install, subdir and list_dir are recorded with ADD_FAILURE, which does not stop the test; the
 * Sandbox constructor instead leaves path() empty and the reason in error().
 */
#include "probe_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

extern char **environ;

namespace probes {
namespace {

// Linux capability numbers the tests depend on.
constexpr int kCapChown = 0;
constexpr int kCapFowner = 3;
constexpr int kCapFsetid = 4;
constexpr int kCapSetgid = 6;
constexpr int kCapSetuid = 7;

constexpr auto kRunLimit = std::chrono::seconds(20);

// Owns one descriptor, with -1 meaning none. Copying is deleted because two owners would close the
// same number twice. reset() may be called early, and the destructor then finds nothing left to
// close.
class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

// The value of a "Name:\tvalue" line of /proc/self/status.
std::optional<std::string> proc_status(const std::string &name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // The colon is part of the match, so a longer name that merely begins with `name` is not
        // taken. rfind from position 0 compares the start of the line only.
        if (line.rfind(name + ":", 0) == 0) {
            auto value = line.substr(name.size() + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
    }
    return std::nullopt;
}

// The status file gives a capability set as a hexadecimal mask with bit N for capability N. A mask
// ending in d9 (128 + 64 + 16 + 8 + 1) has bits 7, 6, 4, 3 and 0, just what identity_skip_reason
// asks for. A missing line counts as lacking the capabilities.
bool has_caps(const std::string &set, std::initializer_list<int> caps) {
    const auto hex = proc_status(set);
    if (!hex) return false;
    const uint64_t mask = std::strtoull(hex->c_str(), nullptr, 16);
    return std::all_of(caps.begin(), caps.end(), [mask](int cap) { return (mask >> cap) & 1U; });
}

// True when `dir` and every directory above it can be entered by others.
bool searchable_by_others(const std::string &dir) {
    std::string prefix = dir;
    while (!prefix.empty()) {
        struct stat st;
        if (stat(prefix.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
        const auto slash = prefix.find_last_of('/');
        // "/" is itself tested before the walk ends here: "/tmp/a" is followed by "/tmp" and then
        // "/". Without the second condition the prefix would stay "/" and the loop would not end.
        if (slash == std::string::npos || prefix == "/") break;
        prefix = slash == 0 ? "/" : prefix.substr(0, slash);
    }
    return true;
}

// A directory for sandboxes where set-ID bits take effect and the
// unprivileged user can reach the copies; empty with `why` set if none.
std::string sandbox_base(std::string *why) {
    const char *const candidates[] = {"/tmp", PROBE_TEST_WORKDIR};
    std::string reasons;
    for (const char *dir : candidates) {
        struct statvfs vfs;
        if (statvfs(dir, &vfs) != 0) {
            reasons += std::string(dir) + ": " + std::strerror(errno) + "; ";
        } else if (vfs.f_flag & ST_NOSUID) {
            reasons += std::string(dir) + " is mounted nosuid; ";
        } else if (!searchable_by_others(dir)) {
            reasons += std::string(dir) + " or a parent is not searchable by others; ";
        } else {
            return dir;
        }
    }
    *why = "no directory for set-ID copies: " + reasons;
    return {};
}

// Reads once per call and leaves further data to the next poll. End of file or a real error clears
// `*open`; an interrupted read leaves it set, so that the stream is tried again.
void append_from(int fd, std::string *to, bool *open) {
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
        to->append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
        *open = false;
    }
}

// A nonzero return makes nftw stop, so the first entry that cannot be removed ends the walk.
// remove() handles both files and empty directories.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return remove(path);
}

}  // namespace

Identity as_self() {
    return {};
}

Identity as_user(uid_t uid, gid_t gid, std::vector<std::string> extra) {
    Identity who;
    who.setpriv_args = {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--clear-groups"};
    who.setpriv_args.insert(who.setpriv_args.end(), extra.begin(), extra.end());
    return who;
}

RunResult run_probe(const std::string &path, const Identity &who, const std::string &cwd,
                    const std::vector<std::string> &env) {
    RunResult result;
    // Everything the child needs is built before fork(): between fork and
    // exec only async-signal-safe calls are made.
    std::vector<std::string> args;
    if (!who.setpriv_args.empty()) {
        args.push_back(SETPRIV_PATH);
        args.insert(args.end(), who.setpriv_args.begin(), who.setpriv_args.end());
    }
    args.push_back(path);
    // argv holds pointers into the strings of `args`, so `args` must not change from here until
    // execve.
    std::vector<char *> argv;
    for (auto &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings = env;
    std::vector<char *> envp;
    // The key keeps its '=': "LD_PRELOAD=/x.so" gives "LD_PRELOAD=", which drops an inherited
    // LD_PRELOAD but not a longer name starting the same way. Entries of `env` must contain '=',
    // since an empty key would match, and so drop, every inherited variable.
    const auto overridden = [&env](const char *entry) {
        return std::any_of(env.begin(), env.end(), [entry](const std::string &e) {
            const auto key = e.substr(0, e.find('=') + 1);
            return std::strncmp(entry, key.c_str(), key.size()) == 0;
        });
    };
    for (char **e = environ; *e != nullptr; ++e) {
        if (!overridden(*e)) envp.push_back(*e);
    }
    for (auto &e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps the original pipe ends out of the started program. dup2 does not copy
    // that flag, so its standard output and error stay open.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return result;
    }
    if (pid == 0) {
        dup2(out_write.get(), STDOUT_FILENO);
        dup2(err_write.get(), STDERR_FILENO);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
            static const char msg[] = "test runner: chdir failed\n";
            (void)!write(STDERR_FILENO, msg, sizeof msg - 1);
            // _exit, unlike exit, skips the exit handlers and stdio buffers inherited from the
            // test process. 126 marks a failed chdir and 127 a failed exec, and the message
            // arrives in result.err.
            _exit(126);
        }
        execve(argv[0], argv.data(), envp.data());
        static const char msg[] = "test runner: exec failed\n";
        (void)!write(STDERR_FILENO, msg, sizeof msg - 1);
        _exit(127);
    }
    result.pid = pid;
    // The parent must drop its own write ends: while one is open, the read end does not reach end
    // of file and the loop below would run until the deadline.
    out_write.reset();
    err_write.reset();

    const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
    bool out_open = true;
    bool err_open = true;
    // Both pipes are drained together, because a probe blocked on a full pipe would not finish
    // while the test waited on the other one.
    while (out_open || err_open) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        // poll ignores a negative descriptor and sets its revents to 0, so a stream that has ended
        // is not read again.
        pollfd fds[2] = {{out_open ? out_read.get() : -1, POLLIN, 0},
                         {err_open ? err_read.get() : -1, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        // Any event leads to a read, not just POLLIN: a closed write end may show as POLLHUP
        // alone, and only the read returning 0 marks the stream as ended. After a timeout or EINTR
        // both fields are 0 and the loop goes round to check the deadline.
        if (fds[0].revents != 0) append_from(out_read.get(), &result.out, &out_open);
        if (fds[1].revents != 0) append_from(err_read.get(), &result.err, &err_open);
    }
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // A probe killed at the deadline by SIGKILL (9) gives 128 + 9 = 137.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return result;
}

std::string identity_skip_reason() {
    if (geteuid() != 0) return "needs root to run the probes under other identities";
    if (std::string(SETPRIV_PATH).empty() || access(SETPRIV_PATH, X_OK) != 0)
        return "setpriv is not available";
    if (!has_caps("CapEff", {kCapChown, kCapFowner, kCapFsetid, kCapSetgid, kCapSetuid}))
        return "root lacks the capabilities to change file owners and identities";
    return {};
}

std::string setid_skip_reason() {
    if (auto why = identity_skip_reason(); !why.empty()) return why;
    // A status file without this line is treated as if the flag were not set.
    if (proc_status("NoNewPrivs").value_or("0") != "0")
        return "no-new-privileges is set: set-ID bits are ignored";
    // A set-user-ID root program gets its capabilities from the bounding set.
    if (!has_caps("CapBnd", {kCapSetgid, kCapSetuid}))
        return "the capability bounding set lacks setuid/setgid: set-ID root cannot take effect";
    std::string why;
    if (sandbox_base(&why).empty()) return why;
    return {};
}

// path_ is set only after every step has worked, as the destructor removes whatever it names. A
// directory whose chmod fails is therefore removed here.
Sandbox::Sandbox() {
    const std::string base = sandbox_base(&error_);
    if (base.empty()) return;
    std::string templ = base + "/probes-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) {
        error_ = "mkdtemp in " + base + ": " + std::strerror(errno);
        return;
    }
    // mkdtemp makes it 0700; the unprivileged user must be able to enter.
    if (chmod(templ.c_str(), 0755) != 0) {
        error_ = "chmod " + templ + ": " + std::strerror(errno);
        rmdir(templ.c_str());
        return;
    }
    path_ = templ;
}

Sandbox::~Sandbox() {
    // FTW_DEPTH visits the contents before their directory, which can only be removed once empty.
    // FTW_PHYS does not follow symbolic links, so a link left by a probe is removed and its target
    // is not.
    if (!path_.empty()) nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string Sandbox::install(const std::string &source, const std::string &name, uid_t owner, gid_t group,
                             mode_t mode) {
    const std::string target = path_ + "/" + name;
    UniqueFd in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
    // O_EXCL makes each name usable once per sandbox; installing over an existing copy fails.
    UniqueFd out(open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700));
    if (in.get() < 0 || out.get() < 0) {
        ADD_FAILURE() << "copy " << source << " to " << target << ": " << std::strerror(errno);
        return {};
    }
    char buf[65536];
    ssize_t n;
    while ((n = read(in.get(), buf, sizeof buf)) > 0) {
        if (write(out.get(), buf, static_cast<size_t>(n)) != n) {
            ADD_FAILURE() << "write " << target << ": " << std::strerror(errno);
            return {};
        }
    }
    out.reset();
    // chown clears set-ID bits, so the mode comes after it.
    if (n < 0 || chown(target.c_str(), owner, group) != 0 || chmod(target.c_str(), mode) != 0) {
        ADD_FAILURE() << "install " << target << ": " << std::strerror(errno);
        return {};
    }
    return target;
}

// mkdir's mode is cut by the umask, so chmod sets the final one: with umask 022 a requested 0777
// would otherwise end as 0755. The group is left alone by passing -1.
std::string Sandbox::subdir(const std::string &name, uid_t owner, mode_t mode) {
    const std::string dir = path_ + "/" + name;
    if (mkdir(dir.c_str(), 0700) != 0 || chown(dir.c_str(), owner, static_cast<gid_t>(-1)) != 0 ||
        chmod(dir.c_str(), mode) != 0) {
        ADD_FAILURE() << "subdir " << dir << ": " << std::strerror(errno);
        return {};
    }
    return dir;
}

std::vector<std::string> list_dir(const std::string &dir) {
    std::vector<std::string> names;
    const std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
    // An unopenable directory also returns an empty list, so the recorded failure is what tells it
    // apart from an empty directory.
    if (!d) {
        ADD_FAILURE() << "opendir " << dir << ": " << std::strerror(errno);
        return names;
    }
    while (const dirent *entry = readdir(d.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// For example, 4294967294 becomes -2, while 65534 stays as it is.
std::string id_text(unsigned id) {
    return std::to_string(static_cast<int>(id));
}

std::string expand(std::string text, const std::vector<std::pair<std::string, std::string>> &values) {
    for (const auto &[key, value] : values) {
        const std::string placeholder = "{" + key + "}";
        // The search resumes behind the inserted value, so a value containing its own placeholder
        // does not loop forever. Keys later in `values` are still replaced inside text inserted by
        // earlier ones, which makes the order of the pairs matter.
        for (auto at = text.find(placeholder); at != std::string::npos;
             at = text.find(placeholder, at + value.size()))
            text.replace(at, placeholder.size(), value);
    }
    return text;
}

void expect_run(const RunResult &run, const std::string &out, int status) {
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.out, out);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, status);
}

}  // namespace probes
