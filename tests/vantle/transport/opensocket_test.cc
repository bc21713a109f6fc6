// qlfi_opensocket: what it does with a path that is already there, the mode
// and group it gives a socket file, and how it reports a specification it
// cannot use.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>

#include <gtest/gtest.h>
#include <vantle/vantle.h>

#include "bare_filter.h"
#include "harness.h"
#include "log_capture.h"

namespace {

constexpr char kName[] = "os";

// A Unix-domain socket file at path; listening (a live filter) or not (left
// over from one that is gone). Returns the descriptor to keep it alive.
int make_socket_file(const std::string &path, bool listening) {
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    strcpy(sun.sun_path, path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun) != 0) return -1;
    if (listening && listen(fd, 4) != 0) return -1;
    if (!listening) {
        close(fd);
        return 0;
    }
    return fd;
}

enum class Kind { none, regular, stale_socket, live_socket, link_to_socket, directory };

struct ExistingCase {
    const char *name;
    Kind kind;
    int remove_switch;
    bool opened;
    const char *log;  // the one LOG_ERR line's tail, or nullptr
};

ino_t inode_of(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

mode_t type_of(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

TEST(OpenSocket, ExistingPath) {
    const ExistingCase cases[] = {
        {"nothing there", Kind::none, 0, true, nullptr},
        {"nothing there, switch", Kind::none, 1, true, nullptr},
        {"regular file", Kind::regular, 0, false, ": exists and is not a socket"},
        {"regular file, switch", Kind::regular, 1, false, ": exists and is not a socket"},
        {"directory, switch", Kind::directory, 1, false, ": exists and is not a socket"},
        {"symlink to a socket, switch", Kind::link_to_socket, 1, false, ": exists and is not a socket"},
        {"stale socket", Kind::stale_socket, 0, true, nullptr},
        {"stale socket, switch", Kind::stale_socket, 1, true, nullptr},
        {"live socket", Kind::live_socket, 0, false, ": another process listens on this socket"},
        {"live socket, switch", Kind::live_socket, 1, false, ": another process listens on this socket"},
    };
    ASSERT_EQ(vt::register_bare_filter(kName), 0);
    for (const ExistingCase &c : cases) {
        SCOPED_TRACE(c.name);
        vt::TempDir dir;
        const std::string path = dir.file("f.sock");
        const std::string target = dir.file("target.sock");
        int keep = -1;
        switch (c.kind) {
            case Kind::none:
                break;
            case Kind::regular: {
                int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(write(fd, "data", 4), 4);
                close(fd);
                break;
            }
            case Kind::directory:
                ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
                break;
            case Kind::stale_socket:
                ASSERT_EQ(make_socket_file(path, false), 0);
                break;
            case Kind::live_socket:
                keep = make_socket_file(path, true);
                ASSERT_GT(keep, 0);
                break;
            case Kind::link_to_socket:
                ASSERT_EQ(make_socket_file(target, false), 0);
                ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
                break;
        }
        const mode_t type_before = type_of(path);
        const ino_t inode_before = inode_of(path);

        vt::LogCapture log;
        ASSERT_EQ(qlfi_setconn(("unix:" + path).c_str()), 0);
        EXPECT_EQ(qlfi_opensocket(c.remove_switch), c.opened ? 0 : -1);

        auto lines = log.lines();
        if (c.log == nullptr) {
            EXPECT_TRUE(lines.empty()) << lines[0].second;
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].first, LOG_ERR);
            EXPECT_EQ(lines[0].second, "os: " + path + c.log);
        }
        if (c.opened) {
            EXPECT_EQ(type_of(path), S_IFSOCK);
            // Connections reach the new socket, never the one it replaced.
            auto peer = vt::MtaPeer::connect_to("unix:" + path, 1000);
            EXPECT_TRUE(peer.has_value());
            if (keep > 0) {
                pollfd p{keep, POLLIN, 0};
                EXPECT_EQ(poll(&p, 1, 100), 0) << "the old listener got the connection";
            }
        } else {
            if (keep > 0) {
                // The live filter keeps its socket and gets the connections.
                auto peer = vt::MtaPeer::connect_to("unix:" + path, 1000);
                EXPECT_TRUE(peer.has_value());
                pollfd p{keep, POLLIN, 0};
                EXPECT_EQ(poll(&p, 1, 1000), 1) << "the live listener lost its connection";
            }
            // Whatever was there is left exactly as it was.
            EXPECT_EQ(type_of(path), type_before);
            EXPECT_EQ(inode_of(path), inode_before);
            if (c.kind == Kind::link_to_socket) {
                EXPECT_EQ(type_of(target), S_IFSOCK);
            }
        }
        if (keep > 0) close(keep);
    }
}

// The socket qlfi_opensocket made is removed when it is replaced, but a file
// that someone else put at the path since is left alone.
TEST(OpenSocket, RemovesOnlyTheFileItMade) {
    ASSERT_EQ(vt::register_bare_filter(kName), 0);
    vt::TempDir dir;
    const std::string first = dir.file("first.sock");
    const std::string second = dir.file("second.sock");
    ASSERT_EQ(qlfi_setconn(("unix:" + first).c_str()), 0);
    ASSERT_EQ(qlfi_opensocket(0), 0);
    ASSERT_EQ(type_of(first), S_IFSOCK);
    ASSERT_EQ(qlfi_setconn(("unix:" + second).c_str()), 0);
    ASSERT_EQ(qlfi_opensocket(0), 0);
    EXPECT_FALSE(vt::path_exists(first));

    // Someone replaces the second socket's file; closing must not remove it.
    ASSERT_EQ(unlink(second.c_str()), 0);
    ASSERT_EQ(make_socket_file(second, false), 0);
    const ino_t theirs = inode_of(second);
    ASSERT_EQ(qlfi_setconn(("unix:" + first).c_str()), 0);
    ASSERT_EQ(qlfi_opensocket(0), 0);
    EXPECT_EQ(inode_of(second), theirs);
}

struct stat_result {
    mode_t mode;
    gid_t gid;
};

stat_result mode_of(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return {static_cast<mode_t>(st.st_mode & 07777), st.st_gid};
}

// The mode and group are on the file before anyone can connect, for both
// ways of opening; (gid_t)-1 keeps the group bind gave. Setting a foreign
// group needs root, which the tests have.
TEST(OpenSocket, SocketFileModeAndGroup) {
    ASSERT_EQ(vt::register_bare_filter(kName), 0);
    EXPECT_EQ(qlfi_setsockmode(010660, static_cast<gid_t>(-1)), -1);
    struct Case {
        const char *name;
        mode_t mode;
        gid_t group;
    };
    const Case cases[] = {
        {"0660, group kept", 0660, static_cast<gid_t>(-1)},
        {"0600, another group", 0600, getegid() + 4242},
        {"0777 is not cut by the umask", 0777, static_cast<gid_t>(-1)},
    };
    const mode_t old_umask = umask(077);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vt::TempDir dir;
        const std::string path = dir.file("f.sock");
        ASSERT_EQ(qlfi_setconn(("unix:" + path).c_str()), 0);
        ASSERT_EQ(qlfi_setsockmode(c.mode, c.group), 0);
        if (c.group != static_cast<gid_t>(-1) && geteuid() != 0) GTEST_SKIP() << "a foreign group needs root";
        ASSERT_EQ(qlfi_opensocket(0), 0);
        stat_result st = mode_of(path);
        EXPECT_EQ(st.mode, c.mode);
        EXPECT_EQ(st.gid, c.group == static_cast<gid_t>(-1) ? getegid() : c.group);

        // qlfi_main makes the file itself when nothing was opened before.
        ASSERT_EQ(qlfi_setconn(("unix:" + dir.file("m.sock")).c_str()), 0);
        auto main_result = std::async(std::launch::async, [] { return qlfi_main(); });
        {
            // Closed before the stop, which lets live connections finish.
            auto peer = vt::MtaPeer::connect_to("unix:" + dir.file("m.sock"));
            ASSERT_TRUE(peer.has_value());
        }
        st = mode_of(dir.file("m.sock"));
        EXPECT_EQ(st.mode, c.mode);
        EXPECT_EQ(st.gid, c.group == static_cast<gid_t>(-1) ? getegid() : c.group);
        qlfi_stop();
        ASSERT_EQ(main_result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(main_result.get(), 0);
    }
    umask(old_umask);
    // Back to the umask for the tests that follow.
    ASSERT_EQ(qlfi_setsockmode(0777 & ~old_umask, static_cast<gid_t>(-1)), 0);
}

struct BadCase {
    std::string conn;
    std::string log;  // the one LOG_ERR line, or its start when ending in '*'
};

TEST(OpenSocket, UnusableSpecificationsFailWithOneLine) {
    ASSERT_EQ(vt::register_bare_filter(kName), 0);
    vt::TempDir dir;
    const std::string long_path = "/tmp/" + std::string(103, 'x');
    int busy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(busy, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    socklen_t len = sizeof sin;
    ASSERT_EQ(getsockname(busy, reinterpret_cast<sockaddr *>(&sin), &len), 0);
    const std::string busy_conn = "inet:127.0.0.1:" + std::to_string(ntohs(sin.sin_port));

    const BadCase cases[] = {
        {"tcp:25", "os: bad connection specification \"tcp:25\": unknown protocol"},
        {"inet:0", "os: bad connection specification \"inet:0\": bad port"},
        {"inet:65536@127.0.0.1", "os: bad connection specification \"inet:65536@127.0.0.1\": bad port"},
        {"inet6:[::1", "os: bad connection specification \"inet6:[::1\": bad host"},
        {"unix:" + long_path, "os: bad connection specification \"unix:" + long_path + "\": path too long"},
        {"inet:25@no-such-host.invalid", "os: cannot resolve \"inet:25@no-such-host.invalid\": *"},
        {"inet:no-such-service@127.0.0.1", "os: cannot resolve \"inet:no-such-service@127.0.0.1\": *"},
        {"unix:" + dir.file("missing/f.sock"), "os: unix:" + dir.file("missing/f.sock") + ": cannot bind: *"},
        {busy_conn, "os: " + busy_conn + ": cannot bind: Address already in use"},
    };
    for (const BadCase &c : cases) {
        SCOPED_TRACE(c.conn);
        vt::LogCapture log;
        ASSERT_EQ(qlfi_setconn(c.conn.c_str()), 0);
        EXPECT_EQ(qlfi_opensocket(0), -1);
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].first, LOG_ERR);
        if (c.log.back() == '*') {
            EXPECT_EQ(lines[0].second.substr(0, c.log.size() - 1), c.log.substr(0, c.log.size() - 1));
        } else {
            EXPECT_EQ(lines[0].second, c.log);
        }
    }
    close(busy);
}

}  // namespace
