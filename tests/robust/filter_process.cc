/*
 * Runs the filter program as a child process, talks to it as a mail server would, and measures it
 * from outside through /proc. The constructor makes a private directory and calls start() until
 * the child's log says it is listening; the same directory holds the log and the Unix-domain
 * socket. play(), report() and settle() each work over new connections to the address kept in
 * spec_, while stop() and the destructor end the child. A pid_ of -1 means there is no child left
 * to signal or wait for.
 */
#include "filter_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

extern char **environ;

namespace robust {
namespace {

using clock_type = std::chrono::steady_clock;

std::string connect_payload() {
    std::string p = "client.example";
    p.push_back('\0');
    p.push_back('4');
    // The length is passed because the literal starts with a zero byte, at which a plain C string
    // would end. The two bytes are the port in network order: 0x0019 is 25.
    p.append("\x00\x19", 2);  // port 25
    p.append("127.0.0.1");
    p.push_back('\0');
    return p;
}

// A loopback port that was free a moment ago (the filter may still lose it
// to another test; start() then tries another one).
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    int port = 0;
    // Binding to port 0 lets the kernel pick a free port, and getsockname tells which. On failure
    // the result stays 0, which start() treats as a failed attempt.
    if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) == 0)
        port = ntohs(sin.sin_port);
    close(fd);
    return port;
}

std::optional<usage> parse_usage(const std::string &text) {
    usage u;
    // Both numbers must be read: "450 fd=9 task=2" gives 9 and 2, and a text with only the first
    // gives nullopt.
    if (sscanf(text.c_str(), "450 fd=%d task=%d", &u.fds, &u.tasks) != 2) return std::nullopt;
    return u;
}

}  // namespace

std::string to_string(const usage &u) {
    return "fd=" + std::to_string(u.fds) + " task=" + std::to_string(u.tasks);
}

// report() takes the payloads of 'O' and 'C' from here by index, 0 and 2, so those two entries
// must keep their places.
std::vector<step> normal_conversation() {
    return {
        {'O', vt::optneg(6, 0x1ff, 0), "O"},
        {'D', std::string("C").append(vt::strs({"j", "mx.example", "{daemon_name}", "MTA"})), ""},
        {'C', connect_payload(), "c"},
        {'H', vt::strs({"client.example"}), "c"},
        {'M', vt::strs({"<alice@example.com>", "SIZE=10"}), "c"},
        {'R', vt::strs({"<bob@example.com>"}), "c"},
        {'R', vt::strs({"<bad@example.com>"}), "r"},
        {'T', "", "c"},
        {'L', vt::strs({"Subject", "hello"}), "c"},
        {'N', "", "c"},
        {'B', "body\r\n", "c"},
        {'E', "", "ha"},
        {'Q', "", ""},
    };
}

std::string wire_bytes(const std::vector<step> &steps) {
    std::string out;
    for (const step &s : steps) out += vt::frame_bytes(s.letter, s.payload);
    return out;
}

filter_process::filter_process(socket_kind kind, int timeout_s, std::string extra)
    : extra_(std::move(extra)) {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array. If it
    // fails, dir_ stays empty, ready_ stays false and the destructor has nothing to remove.
    char tmpl[] = "/tmp/robust.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    log_ = dir_ + "/filter.log";
    // A port can be taken by someone else between the probe and the bind.
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) ready_ = start(kind, timeout_s);
}

filter_process::~filter_process() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        // Reaps the child, so that it has ended before its directory is removed.
        waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

bool filter_process::start(socket_kind kind, int timeout_s) {
    if (kind == socket_kind::unix_domain) {
        path_ = dir_ + "/filter.sock";
        spec_ = "unix:" + path_;
    } else {
        port_ = free_port();
        if (port_ == 0) return false;
        spec_ = "inet:" + std::to_string(port_) + "@127.0.0.1";
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // The actions run in the order they were added, so descriptor 1 is already the log when it is
    // copied to 2.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string timeout = std::to_string(timeout_s);
    std::string program = ROBUST_FILTER_PATH;
    // Without an extra argument the first null ends the list after the timeout; with one, the last
    // null does.
    char *argv[] = {program.data(), spec_.data(), timeout.data(), extra_.empty() ? nullptr : extra_.data(),
                    nullptr};
    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        return false;
    }
    // The child's own message in the log is the sign of readiness, so no trial connection is made
    // that the filter would have to serve.
    auto deadline = clock_type::now() + std::chrono::seconds(20);
    while (clock_type::now() < deadline) {
        if (output().find("listening\n") != std::string::npos) return true;
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {  // could not listen
            // waitpid has reaped the child here, and its number may be reused, so it must not be
            // signalled later.
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::optional<vt::MtaPeer> filter_process::connect() const {
    return vt::MtaPeer::connect_to(spec_, 0);
}

std::optional<vt::MtaPeer> filter_process::connect_with_rcvbuf(int rcvbuf) const {
    sockaddr_storage ss{};
    socklen_t len;
    // Only an inet start sets port_, so 0 means the Unix-domain socket.
    if (port_ == 0) {
        auto *sun = reinterpret_cast<sockaddr_un *>(&ss);
        sun->sun_family = AF_UNIX;
        snprintf(sun->sun_path, sizeof sun->sun_path, "%s", path_.c_str());
        len = sizeof *sun;
    } else {
        auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(static_cast<uint16_t>(port_));
        sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *sin;
    }
    vt::MtaPeer peer(socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (peer.fd() < 0 || setsockopt(peer.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0 ||
        ::connect(peer.fd(), reinterpret_cast<sockaddr *>(&ss), len) != 0)
        return std::nullopt;
    return peer;
}

std::string filter_process::play(const std::vector<step> &steps) const {
    auto peer = vt::MtaPeer::connect_to(spec_, 5000);
    if (!peer) return "cannot connect";
    return play_on(*peer, steps);
}

std::string filter_process::play_on(vt::MtaPeer &peer, const std::vector<step> &steps) {
    for (const step &s : steps) {
        if (!peer.send(s.letter, s.payload)) return std::string("cannot send '") + s.letter + "'";
        // Replies are read before the next command goes out: 'E' with "ha" waits for 'h', then
        // 'a'. A step with no replies reads nothing, so an unexpected answer to it shows up as a
        // wrong letter at the next step that does read.
        for (char want : s.replies) {
            auto got = peer.read(10000);
            if (!got) return std::string("no reply to '") + s.letter + "'";
            if (got->letter != want)
                return std::string("reply '") + got->letter + "' to '" + s.letter + "', wanted '" + want +
                       "'";
        }
    }
    if (!peer.closed(10000)) return "connection not closed after quit";
    return "";
}

std::optional<int> filter_process::stack_mappings() const {
    constexpr unsigned long kMaxGuard = 64 * 1024;
    if (pid_ <= 0) return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(pid_) + "/maps");
    if (!in) return std::nullopt;
    int stacks = 0;
    unsigned long guard_end = 0;
    for (std::string line; std::getline(in, line);) {
        // The inode starts at 1, so it counts as anonymous only once a 0 has been read. %n stores
        // where the path would begin and isn't counted by sscanf, hence the test for 4; a mapping
        // with a name such as [heap] has text there and is left out.
        unsigned long start = 0, end = 0, inode = 1;
        char perms[5] = "";
        int path_at = 0;
        if (sscanf(line.c_str(), "%lx-%lx %4s %*x %*x:%*x %lu %n", &start, &end, perms, &inode, &path_at) < 4)
            continue;
        bool anonymous = inode == 0 && (path_at == 0 || line[static_cast<size_t>(path_at)] == '\0');
        // guard_end still describes the previous line here, so the count must come before it is
        // updated. A guard ending at 0x7f0000001000 followed by an rw-p mapping starting there
        // counts as one stack; any other mapping in between resets it to 0.
        if (anonymous && std::string(perms) == "rw-p" && start == guard_end) ++stacks;
        // A guard is a page or a few; the reserved rest of a malloc arena,
        // also inaccessible, is megabytes.
        guard_end = anonymous && std::string(perms) == "---p" && end - start <= kMaxGuard ? end : 0;
    }
    return stacks;
}

std::optional<long> filter_process::status_kb(const char *field) const {
    if (pid_ <= 0) return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    // The colon makes the whole field name match, not just the beginning of a longer one.
    const std::string want = std::string(field) + ":";
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, want.size(), want) != 0) continue;
        long kb = 0;
        if (sscanf(line.c_str() + want.size(), "%ld", &kb) == 1) return kb;
    }
    return std::nullopt;
}

std::optional<usage> filter_process::report() const {
    auto peer = vt::MtaPeer::connect_to(spec_, 5000);
    if (!peer) return std::nullopt;
    std::vector<step> steps = normal_conversation();
    if (!peer->send('O', steps[0].payload) || !peer->read(10000)) return std::nullopt;
    if (!peer->send('C', steps[2].payload) || !peer->read(10000)) return std::nullopt;
    // The name "report" in place of a host name makes the filter answer with 'y' and a text
    // holding its counts, which parse_usage() reads.
    if (!peer->send('H', vt::strs({"report"}))) return std::nullopt;
    auto reply = peer->read(10000);
    if (!reply || reply->letter != 'y') return std::nullopt;
    if (!peer->send('Q') || !peer->closed(10000)) return std::nullopt;
    return parse_usage(reply->payload);
}

std::optional<usage> filter_process::settle(const usage &want, int timeout_ms) const {
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    std::optional<usage> last;
    for (;;) {
        last = report();
        // Tested after the report, so even a timeout of 0 asks once. The result may be nullopt if
        // the last report failed, or a usage other than want, so the caller has to compare.
        if ((last && *last == want) || clock_type::now() >= deadline) return last;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::optional<int> filter_process::stop(int timeout_ms) {
    if (pid_ <= 0) return std::nullopt;
    kill(pid_, SIGTERM);
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        // pid_ is kept on a timeout, so the destructor still kills and reaps the child.
        if (clock_type::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Death by a signal is reported as a shell does it: SIGTERM, 15, gives 143.
    return 128 + WTERMSIG(status);
}

// Reads the log anew on each call, which lets start() poll it; a log that can't be opened gives an
// empty string.
std::string filter_process::output() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace robust
