// A filter under a service manager: sockets it inherits (LISTEN_FDS),
// readiness it reports (NOTIFY_SOCKET), and the set-up it needs before it
// serves. Each filter is a child process, as a service manager starts it.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

#ifndef TFILTER
#error "TFILTER must name the test filter program"
#endif

namespace {

// A Unix-domain socket of the given type bound at path; listening when
// asked. -1 on failure.
int bound_socket(const std::string &path, int type, bool listening) {
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    strcpy(sun.sun_path, path.c_str());
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun) != 0 ||
        (listening && listen(fd, 16) != 0)) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

struct Fds {
    std::vector<int> fds;
    ~Fds() {
        for (int fd : fds) close(fd);
    }
};

// Served through each way of naming it: the socket file keeps its owner's
// mode and is still there after the stop, no lock file is made, and the
// socket, still open in its owner, takes connections for the next start.
TEST(Activation, ServesTheInheritedSocket) {
    struct Case {
        const char *name;
        const char *conn;  // "PATH" stands for the served socket's path
        const char *fd_names;
        size_t served;  // which of the two inherited sockets (3 or 4)
    };
    const Case cases[] = {
        {"fd:3", "fd:3", "", 0},
        {"fd:4", "fd:4", "", 1},
        {"by name", "fd:filter", "other:filter", 1},
        {"path of the inherited socket", "unix:PATH", "", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vt::TempDir dir;
        const std::string paths[] = {dir.file("a.sock"), dir.file("b.sock")};
        const std::string &path = paths[c.served];
        Fds held{{bound_socket(paths[0], SOCK_STREAM, true), bound_socket(paths[1], SOCK_STREAM, true)}};
        ASSERT_GE(held.fds[0], 0);
        ASSERT_GE(held.fds[1], 0);
        ASSERT_EQ(chmod(path.c_str(), 0640), 0);
        std::string conn = c.conn;
        if (conn == "unix:PATH") conn = "unix:" + path;

        vt::Launch launch;
        launch.listen_fds = held.fds;
        launch.fd_names = c.fd_names;
        vt::Child filter(TFILTER, {"--conn", conn, "--sockmode", "0666", "--open", "1"}, launch);
        ASSERT_TRUE(filter.wait_output("ready\n", 10000)) << filter.output();
        EXPECT_TRUE(filter.wait_output("after open: LISTEN_FDS unset, fd 3 close-on-exec\n", 10000))
            << filter.output();
        auto peer = vt::MtaPeer::connect_to("unix:" + path);
        ASSERT_TRUE(peer.has_value());
        EXPECT_EQ(vt::play(*peer, vt::full_conversation('r', 'a')), "");
        EXPECT_TRUE(peer->closed());
        ASSERT_TRUE(filter.signal(SIGTERM));
        EXPECT_EQ(filter.wait_exit(10000), 0) << filter.output();

        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << "the inherited socket's file was removed";
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_FALSE(vt::path_exists(path + ".lock"));
        auto next = vt::MtaPeer::connect_to("unix:" + path, 1000);
        ASSERT_TRUE(next.has_value());
        pollfd p{held.fds[c.served], POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 1000), 1) << "the connection did not wait in the inherited socket's queue";
        EXPECT_EQ(filter.output().find("log 3 "), std::string::npos) << filter.output();
    }
}

// What the filter cannot serve it refuses at start, with one line naming
// why; LISTEN_* meant for another process is ignored.
TEST(Activation, RefusesWhatItCannotServe) {
    enum class Fd { not_listening, datagram, listening };
    struct Case {
        const char *name;
        Fd fd;
        bool foreign_pid;
        const char *conn;
        const char *log;  // the tail of the one error line, after "tf: "
    };
    const Case cases[] = {
        {"bound but not listening", Fd::not_listening, false, "fd:3",
         "fd:3: inherited descriptor 3 is not a listening stream socket"},
        {"datagram socket", Fd::datagram, false, "unix:PATH",
         "unix:PATH: inherited descriptor 3 is not a listening stream socket"},
        {"descriptor not passed", Fd::listening, false, "fd:4", "fd:4: no such inherited socket"},
        {"name not passed", Fd::listening, false, "fd:nosuch", "fd:nosuch: no such inherited socket"},
        {"no name at all", Fd::listening, false, "fd:", "fd:: no such inherited socket"},
        {"LISTEN_PID of another process, by number", Fd::listening, true, "fd:3",
         "fd:3: no such inherited socket"},
        {"LISTEN_PID of another process, by path", Fd::listening, true, "unix:PATH",
         "PATH: another process listens on this socket"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vt::TempDir dir;
        const std::string path = dir.file("f.sock");
        const int type = c.fd == Fd::datagram ? SOCK_DGRAM : SOCK_STREAM;
        Fds held{{bound_socket(path, type, c.fd == Fd::listening)}};
        ASSERT_GE(held.fds[0], 0);
        auto expand = [&](std::string s) {
            if (size_t at = s.find("PATH"); at != std::string::npos) s.replace(at, 4, path);
            return s;
        };
        vt::Launch launch;
        launch.listen_fds = held.fds;
        launch.foreign_listen_pid = c.foreign_pid;
        vt::Child filter(TFILTER, {"--conn", expand(c.conn)}, launch);
        EXPECT_EQ(filter.wait_exit(10000), 1) << filter.output();
        EXPECT_EQ(filter.count_lines("log "), 1) << filter.output();
        EXPECT_NE(filter.output().find("log 3 tf: " + expand(c.log) + "\n"), std::string::npos)
            << filter.output();
        EXPECT_TRUE(vt::path_exists(path));
    }
}

// A datagram socket standing in for the service manager's notification
// socket, at a path or at an abstract address.
class NotifyListener {
  public:
    NotifyListener(const std::string &where) : where_(where) {
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        memcpy(sun.sun_path, where.data(), where.size());
        socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + where.size());
        if (where[0] == '@') {
            sun.sun_path[0] = '\0';
        } else {
            ++len;
        }
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&sun), len) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~NotifyListener() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // The next datagram, or "" after timeout_ms.
    std::string next(int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) return "";
        char buf[256];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }

  private:
    std::string where_;
    int fd_ = -1;
};

// READY=1 once the socket listens (a connect right after it succeeds at the
// first try), STOPPING=1 when the stop begins, and nothing else.
TEST(Readiness, ReadyAndStoppingReachTheNotifySocket) {
    for (bool abstract : {false, true}) {
        SCOPED_TRACE(abstract ? "abstract address" : "path");
        vt::TempDir dir;
        const std::string where = abstract ? "@vt-notify-" + std::to_string(getpid()) : dir.file("notify");
        NotifyListener manager(where);
        ASSERT_TRUE(manager.ok());
        const std::string conn = "unix:" + dir.file("f.sock");
        vt::Launch launch;
        launch.env = {"NOTIFY_SOCKET=" + where};
        vt::Child filter(TFILTER, {"--conn", conn}, launch);
        EXPECT_EQ(manager.next(10000), "READY=1") << filter.output();
        EXPECT_TRUE(vt::MtaPeer::connect_to(conn, 0).has_value());
        ASSERT_TRUE(filter.signal(SIGTERM));
        EXPECT_EQ(manager.next(10000), "STOPPING=1");
        EXPECT_EQ(filter.wait_exit(10000), 0) << filter.output();
        EXPECT_EQ(manager.next(100), "");
    }
}

// The wake-up pipes are made before anything is served: without descriptors
// for them the start fails and says why.
TEST(Startup, FailsWithoutWakeUpPipes) {
    vt::TempDir dir;
    vt::Child filter(TFILTER, {"--conn", "unix:" + dir.file("f.sock"), "--nofile", "3"});
    EXPECT_EQ(filter.wait_exit(10000), 1) << filter.output();
    EXPECT_NE(filter.output().find("log 3 tf: cannot make the stop wake-up pipes: Too many open files\n"),
              std::string::npos)
        << filter.output();
    EXPECT_FALSE(vt::path_exists(dir.file("f.sock")));
}

}  // namespace
