/*
 * Runs a program under test as a child process and plays scripted exchanges against a peer, with
 * small probes for ports and paths beside them. Child starts its program in the constructor and
 * sends stdout and stderr to one file in its own temporary directory, which the output methods
 * read afresh on each call. wait_exit polls for the end and stores the result in status_, on which
 * running and the destructor rely. full_conversation builds the list of steps that play then sends
 * in order, checking the reply letters.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace vt {

// If mkdtemp fails, path_ stays empty and the destructor removes nothing.
TempDir::TempDir() {
    char tmpl[] = "/tmp/vt-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

namespace {
// LISTEN_PID must name the started program, whose pid is known only once it
// runs: a shell sets it to its own pid and then becomes the program.
constexpr char kSetListenPid[] = "LISTEN_PID=$$; export LISTEN_PID; exec \"$0\" \"$@\"";
// Where the inherited descriptors wait before they move to 3, 4, ...: above
// any number the moves write to.
constexpr int kParkedFds = 100;
}  // namespace

Child::Child(const std::string &program, const std::vector<std::string> &args, const Launch &launch)
    : out_path_(dir_.file("out")) {
    const bool activated = !launch.listen_fds.empty();
    std::vector<std::string> words;
    // After sh -c and the script, the next word becomes $0 and the rest "$@". Program p with
    // arguments a and b runs as /bin/sh -c script p a b, and the shell then executes p a b under
    // the same pid.
    if (activated && !launch.foreign_listen_pid) words = {"/bin/sh", "-c", kSetListenPid};
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // argv points into the strings of words, so words must not change from here until the spawn;
    // envp depends on env in the same way.
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    // LISTEN_ variables inherited by the test process are dropped, so that the child sees only
    // those set through launch or added below.
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e)
        if (strncmp(*e, "LISTEN_", 7) != 0) env.emplace_back(*e);
    env.insert(env.end(), launch.env.begin(), launch.env.end());
    if (activated) {
        env.push_back("LISTEN_FDS=" + std::to_string(launch.listen_fds.size()));
        if (!launch.fd_names.empty()) env.push_back("LISTEN_FDNAMES=" + launch.fd_names);
        // The test's own pid is a valid number that is certainly not the child's.
        if (launch.foreign_listen_pid) env.push_back("LISTEN_PID=" + std::to_string(getpid()));
    }
    std::vector<char *> envp;
    for (auto &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND,
                                     0600);
    // File actions run in the order they were added. Duplicating 1 after it was opened makes both
    // streams share one open file, so their writes land in the order they are made.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<int> parked;
    // Moving descriptors straight into place could overwrite one still needed: with {4, 3},
    // putting 4 on 3 would destroy the second entry. The parked copies are close-on-exec and
    // vanish in the program, while the duplicates made by dup2 stay open.
    for (int fd : launch.listen_fds) parked.push_back(fcntl(fd, F_DUPFD_CLOEXEC, kParkedFds));
    for (size_t i = 0; i < parked.size(); ++i)
        posix_spawn_file_actions_adddup2(&fa, parked[i], 3 + static_cast<int>(i));
    // The directory changes before the exec, so a relative program path is looked up from
    // launch.cwd.
    if (!launch.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, launch.cwd.c_str());
    // A clean signal state, whatever the test process has blocked or ignored.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Without these flags posix_spawn ignores the mask and the default set prepared above.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data()) == 0) pid_ = pid;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    // Only the parked copies are closed; the descriptors in launch.listen_fds remain the caller's.
    for (int fd : parked)
        if (fd >= 0) close(fd);
}

Child::~Child() {
    // Once status_ is set the child has been reaped and its pid may belong to another process, so
    // it must not be signalled. Otherwise waitpid follows the kill to leave no zombie.
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        int st;
        waitpid(pid_, &st, 0);
    }
}

bool Child::signal(int sig) const {
    return pid_ > 0 && kill(pid_, sig) == 0;
}

// Returns the exit code, or 128 plus the signal number, so SIGKILL gives 137; empty if the child
// is still running at the deadline. Later calls return the stored status, as a child can be reaped
// only once.
std::optional<int> Child::wait_exit(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!status_ && pid_ > 0) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        // Checked after waitpid, so a timeout of 0 still polls once, which is what running uses.
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

bool Child::running() {
    return !wait_exit(0).has_value();
}

std::string Child::output() const {
    std::ifstream in(out_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Looks before it checks the clock, so text already written is found even with a timeout of 0.
bool Child::wait_output(const std::string &text, int timeout_ms) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (output().find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int Child::count_lines(const std::string &prefix) const {
    std::istringstream in(output());
    int n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, prefix.size(), prefix) == 0) ++n;
    return n;
}

// Binds to loopback with port 0, left by the zeroed address, so that the kernel picks a free port,
// which getsockname reads back. The socket is closed again for the caller to bind that number.
// Returns 0 on failure.
int free_port(int family) {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    }
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) == 0)
        port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    close(fd);
    return port;
}

bool have_ipv6_loopback() {
    return free_port(AF_INET6) != 0;
}

bool path_exists(const std::string &path) {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

std::vector<Step> full_conversation(char rcpt_bad, char eom, const std::string &sender) {
    std::string client = strs({"client.example"});
    // A reply of 0 marks a step that gets no answer. rcpt_bad is the letter expected for the first
    // recipient and eom the one for 'E'. The port bytes 0x00 0x19 (25) need the explicit length 2,
    // or the string would end at the NUL.
    return {
        {'O', optneg(6, 0x0f, 0x3f), 'O'},
        {'D', std::string("C").append(strs({"j", "mx.example"})), 0},
        {'C', client + "4" + std::string("\x00\x19", 2) + strs({"192.0.2.1"}), 'c'},
        {'H', client, 'c'},
        {'M', strs({sender, "SIZE=100"}), 'c'},
        {'R', strs({"<bad@example.com>"}), rcpt_bad},
        {'R', strs({"<bob@example.com>"}), 'c'},
        {'T', "", 'c'},
        {'L', strs({"Subject", "hello"}), 'c'},
        {'N', "", 'c'},
        {'B', "Hello, world.\r\n", 'c'},
        {'E', "", eom},
        {'Q', "", 0},
    };
}

// Returns an empty string on success, else a description of the first step that went wrong. The
// timeout applies to each reply separately, and only the reply's letter is compared, not its
// payload.
std::string play(MtaPeer &peer, const std::vector<Step> &steps, int timeout_ms) {
    for (const Step &s : steps) {
        std::string where = std::string("command '") + s.letter + "'";
        if (!peer.send(s.letter, s.payload)) return where + ": send failed";
        if (s.reply == 0) continue;
        auto f = peer.read(timeout_ms);
        if (!f) return where + ": no reply";
        if (f->letter != s.reply) return where + ": reply '" + f->letter + "', expected '" + s.reply + "'";
    }
    return "";
}

}  // namespace vt
