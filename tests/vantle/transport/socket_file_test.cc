// The socket file against the local attacker and the unlucky moment: a link
// swapped in while the mode is set, a second instance started at the same
// time, a program that forks away from its socket, a chdir before the stop.
// Each race runs the other side's step through the open seam, exactly
// between the two steps it would slip between.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <vantle/vantle.h>

#include "bare_filter.h"
#include "harness.h"
#include "log_capture.h"
#include "transport/listen_socket.h"

#ifndef TFILTER
#error "TFILTER must name the test filter program"
#endif

namespace {

constexpr char kName[] = "sf";

mode_t mode_of(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Clears the seam whatever way a test ends.
struct HookGuard {
    explicit HookGuard(open_hook h) { va_set_open_hook(h); }
    ~HookGuard() { va_set_open_hook(nullptr); }
};

// The attacker of the mode test: at the chosen step, moves the socket file
// aside and puts a link to the victim file at its name.
struct Swap {
    open_step at;
    std::string victim, moved;
    bool done;
} swap;

void swap_in_link(open_step step, const char *path) {
    if (step != swap.at || swap.done) return;
    swap.done = rename(path, swap.moved.c_str()) == 0 && symlink(swap.victim.c_str(), path) == 0;
}

// Whatever moment the link is swapped in, the mode never reaches the file it
// points to: before the check the start fails; after it, the mode goes to
// the socket bind made, wherever that has been moved.
TEST(SocketFile, ModeNeverFollowsALinkSwappedIn) {
    struct Case {
        const char *name;
        open_step at;
        bool opened;
    };
    const Case cases[] = {
        {"swapped right after bind", open_step::bound, false},
        {"swapped after the check, before the mode", open_step::checked, true},
    };
    ASSERT_EQ(vt::register_bare_filter(kName), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vt::TempDir dir;
        const std::string path = dir.file("f.sock");
        swap = {c.at, dir.file("victim"), dir.file("moved.sock"), false};
        int fd = open(swap.victim.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        ASSERT_EQ(chmod(swap.victim.c_str(), 0600), 0);

        HookGuard hook(swap_in_link);
        vt::LogCapture log;
        ASSERT_EQ(qlfi_setconn(("unix:" + path).c_str()), 0);
        ASSERT_EQ(qlfi_setsockmode(0666, static_cast<gid_t>(-1)), 0);
        EXPECT_EQ(qlfi_opensocket(0), c.opened ? 0 : -1);
        ASSERT_TRUE(swap.done);
        EXPECT_EQ(mode_of(swap.victim), 0600u);
        if (c.opened) {
            EXPECT_EQ(mode_of(swap.moved), 0666u);
            EXPECT_TRUE(log.lines().empty());
        } else {
            EXPECT_TRUE(log.contains("sf: " + path + ": socket file replaced before its mode was set"));
            EXPECT_FALSE(vt::path_exists(path + ".lock"));
        }
    }
    // Back to what bind gives under the umask, for the tests that follow.
    const mode_t mask = umask(0);
    umask(mask);
    ASSERT_EQ(qlfi_setsockmode(0777 & ~mask, static_cast<gid_t>(-1)), 0);
}

// The second instance of the race: started while the first has decided that
// nobody listens on the old socket and is about to replace it.
struct Rival {
    std::string conn;
    std::optional<int> status;
    std::string output;
} rival;

void start_rival(open_step step, const char *) {
    if (step != open_step::replacing_stale || rival.status) return;
    vt::Child other(TFILTER, {"--conn", rival.conn});
    rival.status = other.wait_exit(10000);
    rival.output = other.output();
}

// Two filters started at once on the same left-over socket: exactly one
// replaces it and listens; the other says someone listens and exits.
TEST(SocketFile, SecondInstanceCannotReplaceTheSameStaleSocket) {
    ASSERT_EQ(vt::register_bare_filter(kName), 0);
    vt::TempDir dir;
    const std::string path = dir.file("f.sock");
    {
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        strcpy(sun.sun_path, path.c_str());
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun), 0);
        close(fd);
    }
    rival = {"unix:" + path, std::nullopt, ""};
    HookGuard hook(start_rival);
    ASSERT_EQ(qlfi_setconn(rival.conn.c_str()), 0);
    EXPECT_EQ(qlfi_opensocket(0), 0);
    ASSERT_TRUE(rival.status.has_value()) << "the second instance went on to serve: " << rival.output;
    EXPECT_EQ(*rival.status, 1);
    EXPECT_NE(rival.output.find("log 3 tf: " + path + ": another process listens on this socket"),
              std::string::npos)
        << rival.output;
    EXPECT_TRUE(vt::path_exists(path + ".lock"));
    // The first one holds the path, and the connections come to it.
    auto peer = vt::MtaPeer::connect_to(rival.conn, 1000);
    EXPECT_TRUE(peer.has_value());

    // Replaced by another socket: both files go with the old one.
    ASSERT_EQ(qlfi_setconn(("unix:" + dir.file("g.sock")).c_str()), 0);
    ASSERT_EQ(qlfi_opensocket(0), 0);
    EXPECT_FALSE(vt::path_exists(path));
    EXPECT_FALSE(vt::path_exists(path + ".lock"));
}

// A program that opens its socket, forks, lets the parent exit and changes
// to "/" keeps its socket file while the child serves, and the child
// removes it, relative path or not, when it stops.
TEST(SocketFile, DaemonisedChildKeepsAndRemovesItsSocket) {
    struct Case {
        const char *name;
        bool relative;
    };
    for (const Case &c : {Case{"absolute path", false}, Case{"relative path", true}}) {
        SCOPED_TRACE(c.name);
        vt::TempDir dir;
        const std::string path = dir.file("f.sock");
        vt::Launch launch;
        if (c.relative) launch.cwd = dir.path();
        vt::Child parent(TFILTER,
                         {"--conn", c.relative ? "unix:f.sock" : "unix:" + path, "--open", "1", "--daemon"},
                         launch);
        ASSERT_EQ(parent.wait_exit(10000), 0) << parent.output();
        ASSERT_TRUE(parent.wait_output("daemon ", 10000));
        // The child is nobody's to reap here: end it if the test fails early.
        const pid_t daemon_pid = std::stoi(parent.output().substr(parent.output().find("daemon ") + 7));
        struct Reaper {
            pid_t pid;
            ~Reaper() {
                if (pid > 0) kill(pid, SIGKILL);
            }
        } reaper{daemon_pid};
        EXPECT_TRUE(vt::path_exists(path));

        auto peer = vt::MtaPeer::connect_to("unix:" + path, 2000);
        ASSERT_TRUE(peer.has_value()) << parent.output();
        auto steps = vt::full_conversation('r', 'a');
        steps[3].payload = vt::strs({"stop"});  // HELO stop: the child stops once this message ends
        EXPECT_EQ(vt::play(*peer, steps), "");
        ASSERT_TRUE(parent.wait_output("main 0\n", 10000)) << parent.output();
        reaper.pid = 0;
        EXPECT_FALSE(vt::path_exists(path));
        EXPECT_FALSE(vt::path_exists(path + ".lock"));
    }
}

}  // namespace
