// Map locks between processes, and the lock descriptor under them.
#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "child_process.h"
#include "map_fixture.h"

namespace {

using qldb_test::ChildProcess;
using qldb_test::Map;
using qldb_test::open_map;
using qldb_test::run_in_child;
using qldb_test::ScratchDir;

class QldbMapLocks : public testing::Test {
  protected:
    void SetUp() override {
        holder_ = open_map(dir_.map("m"), O_RDWR | O_CREAT);
        ASSERT_TRUE(holder_);
    }
    // In a child: opens its own handle and tries each lock type.
    std::vector<int> try_from_child(std::initializer_list<int> types, int mode = O_RDWR) {
        const std::string name = dir_.map("m");
        std::vector<int> wanted(types);
        return run_in_child([&](const ChildProcess::Report &report) {
            Map m = open_map(name, mode);
            if (!m) return report(-1);
            for (int type : wanted) report(qldb_lock_map(m.get(), type));
        });
    }

    ScratchDir dir_;
    Map holder_;
};

constexpr int kRefused = QLDB_ST_LOCK_REFUSED;

TEST_F(QldbMapLocks, ExclusiveLockKeepsOthersOutUntilReleased) {
    ASSERT_EQ(qldb_lock_map(holder_.get(), LOCK_EX), 0);
    EXPECT_EQ(try_from_child({LOCK_EX | LOCK_NB, LOCK_SH | LOCK_NB}), (std::vector<int>{kRefused, kRefused}));
    // The lock lives on while the holder works on the map: Berkeley DB must
    // not close a descriptor of the file under it.
    ASSERT_EQ(qldb_test::put_all(holder_.get(), {{"k", "v"}, {"j", "w"}}), 0);
    ASSERT_EQ(holder_->sync(holder_.get(), 0), 0);
    EXPECT_EQ(qldb_test::walk(holder_.get()).size(), 2u);
    EXPECT_EQ(qldb_test::fetch(holder_.get(), "k"), "v");
    EXPECT_EQ(try_from_child({LOCK_EX | LOCK_NB}), std::vector<int>{kRefused});

    // LOCK_UN wins over LOCK_EX.
    ASSERT_EQ(qldb_lock_map(holder_.get(), LOCK_UN | LOCK_EX), 0);
    EXPECT_EQ(try_from_child({LOCK_EX | LOCK_NB}), std::vector<int>{0});
}

TEST_F(QldbMapLocks, AnotherHandleOpeningTheMapKeepsTheLock) {
    ASSERT_EQ(qldb_lock_map(holder_.get(), LOCK_EX), 0);
    // Opening a second handle on the file in the same process must not close
    // any descriptor of the file on the way: that would drop the lock.
    Map second = open_map(dir_.map("m"), O_RDONLY);
    ASSERT_TRUE(second);
    EXPECT_EQ(qldb_test::fetch(second.get(), "k"), "status 302");
    EXPECT_EQ(try_from_child({LOCK_EX | LOCK_NB}), std::vector<int>{kRefused});
}

TEST_F(QldbMapLocks, SharedLocksShareAndExcludeWriters) {
    ASSERT_EQ(qldb_lock_map(holder_.get(), LOCK_SH), 0);
    EXPECT_EQ(try_from_child({LOCK_SH | LOCK_NB, LOCK_EX | LOCK_NB}, O_RDONLY),
              (std::vector<int>{0, kRefused}));
    ASSERT_EQ(qldb_unlock_map(holder_.get()), 0);
    EXPECT_EQ(try_from_child({LOCK_EX | LOCK_NB}), std::vector<int>{0});
}

TEST_F(QldbMapLocks, ExclusiveLockNeedsAMapOpenForWriting) {
    EXPECT_EQ(try_from_child({LOCK_EX | LOCK_NB, LOCK_SH | LOCK_NB}, O_RDONLY),
              (std::vector<int>{kRefused, 0}));
}

TEST_F(QldbMapLocks, ClosingTheHandleReleasesItsLocks) {
    ASSERT_EQ(qldb_lock_map(holder_.get(), LOCK_EX), 0);
    holder_.reset();
    EXPECT_EQ(try_from_child({LOCK_EX | LOCK_NB}), std::vector<int>{0});
}

volatile sig_atomic_t interruptions = 0;
void count_interruption(int) {
    interruptions = interruptions + 1;
}

TEST_F(QldbMapLocks, BlockingLockWaitsThroughSignalsForTheRelease) {
    ASSERT_EQ(qldb_lock_map(holder_.get(), LOCK_EX), 0);
    const std::string name = dir_.map("m");
    ChildProcess waiter([&](const ChildProcess::Report &report) {
        // Without SA_RESTART a signal makes the waiting fcntl fail with EINTR.
        struct sigaction sa {};
        sa.sa_handler = count_interruption;
        sigaction(SIGUSR1, &sa, nullptr);
        Map m = open_map(name, O_RDWR);
        if (!m) return report(-1);
        report(1);  // about to wait
        const int st = qldb_lock_map(m.get(), LOCK_EX);
        report(interruptions);
        report(st);
    });
    ASSERT_EQ(waiter.next(), 1);
    EXPECT_EQ(waiter.next(300), std::nullopt) << "the lock must not be granted while it is held";
    for (int i = 0; i < 3; ++i) {
        kill(waiter.pid(), SIGUSR1);
        EXPECT_EQ(waiter.next(100), std::nullopt) << "an interrupted wait must go on waiting";
    }
    ASSERT_EQ(qldb_unlock_map(holder_.get()), 0);
    const auto seen = waiter.next();
    ASSERT_TRUE(seen.has_value());
    EXPECT_GE(*seen, 1) << "no signal reached the waiting child";
    EXPECT_EQ(waiter.next(), 0);
    EXPECT_TRUE(waiter.finished_cleanly());
}

// Handles whose lock_fd gives what the test needs.
int no_descriptor(qldb_handle *) {
    return -1;
}
int closed_descriptor(qldb_handle *) {
    return 1023;  // nothing is open there in the test process
}

TEST(QldbMapLockDescriptor, MissingOrBrokenDescriptor) {
    qldb_handle *h = qldb_malloc_database();
    ASSERT_NE(h, nullptr);
    h->lock_fd = no_descriptor;
    EXPECT_EQ(qldb_lock_map(h, LOCK_EX), QLDB_ST_NOT_FOUND);
    EXPECT_EQ(qldb_unlock_map(h), QLDB_ST_NOT_FOUND);
    ASSERT_EQ(fcntl(1023, F_GETFD), -1);
    h->lock_fd = closed_descriptor;
    EXPECT_EQ(qldb_lock_map(h, LOCK_EX | LOCK_NB), QLDB_ST_LOCK_REFUSED);
    EXPECT_EQ(qldb_unlock_map(h), QLDB_ST_UNLOCK_FAILED);
    qldb_free_database(h);
}

// Makes every fcntl call with one of the given commands fail with EINVAL, as
// the kernel reports a command it does not know or a file system without
// record locks. Installed by a seccomp filter in a child process only.
bool refuse_with_einval(std::initializer_list<int> commands) {
#if defined(__x86_64__)
    constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    std::vector<struct sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fcntl, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[1])),
    };
    // Each match jumps over the matches after it and the ALLOW to the refusal.
    const auto n = static_cast<unsigned char>(commands.size());
    unsigned char i = 0;
    for (int command : commands) {
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(command),
                                  static_cast<unsigned char>(n - i), 0));
        ++i;
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL));
    struct sock_fprog program {
        static_cast<unsigned short>(filter.size()), filter.data()
    };
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A file system without record locks counts as locked; a kernel without
// locks of the open file description gets the process's classic locks,
// which still keep other processes out.
TEST_F(QldbMapLocks, LocksWhereTheKernelOrFileSystemLacksThem) {
    struct Case {
        const char *label;
        std::initializer_list<int> refused;
        int seen_by_another;  // while the child holds LOCK_EX
    };
    const Case kCases[] = {
        {"file system without record locks", {F_OFD_SETLK, F_OFD_SETLKW, F_SETLK, F_SETLKW}, 0},
        {"kernel without open-file-description locks", {F_OFD_SETLK, F_OFD_SETLKW}, kRefused},
    };
    const std::string name = dir_.map("m");
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.label);
        ChildProcess child([&](const ChildProcess::Report &report) {
            Map m = open_map(name, O_RDWR);
            if (!m || !refuse_with_einval(c.refused)) return report(-1);
            struct flock probe {};
            probe.l_type = F_WRLCK;
            report(fcntl(m->lock_fd(m.get()), F_OFD_SETLK, &probe) == -1 ? errno : 0);
            report(qldb_lock_map(m.get(), LOCK_SH));
            report(qldb_unlock_map(m.get()));
            report(qldb_lock_map(m.get(), LOCK_EX | LOCK_NB));
            pause();
        });
        const auto first = child.next();
        if (first == -1) GTEST_SKIP() << "no seccomp filter could be installed here";
        EXPECT_EQ(first, EINVAL);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(child.next(), 0);
        EXPECT_EQ(qldb_lock_map(holder_.get(), LOCK_EX | LOCK_NB), c.seen_by_another);
        ASSERT_EQ(qldb_unlock_map(holder_.get()), 0);
    }
}

// Other programs lock the same files with classic fcntl locks, which belong
// to their process; those and the layer's locks keep out of each other.
TEST_F(QldbMapLocks, ClassicLocksOfOtherProgramsConflictBothWays) {
    const std::string file = dir_.file("m");
    struct Case {
        const char *label;
        short classic;  // F_RDLCK or F_WRLCK, in the other process
        int layer;      // LOCK_SH or LOCK_EX, in this one
        bool conflict;
    };
    const Case kCases[] = {
        {"shared and shared", F_RDLCK, LOCK_SH, false},
        {"classic shared, layer exclusive", F_RDLCK, LOCK_EX, true},
        {"classic exclusive, layer shared", F_WRLCK, LOCK_SH, true},
        {"exclusive and exclusive", F_WRLCK, LOCK_EX, true},
    };
    auto classic_lock = [&](short type) {
        const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
        struct flock fl {};
        fl.l_type = type;
        fl.l_whence = SEEK_SET;
        if (fd < 0) return -1;
        return fcntl(fd, F_SETLK, &fl) == 0 ? 0 : (errno == EAGAIN ? EACCES : errno);
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.label);
        {
            // The other program holds its lock first.
            ChildProcess holder([&](const ChildProcess::Report &report) {
                report(classic_lock(c.classic));
                pause();
            });
            ASSERT_EQ(holder.next(), 0);
            EXPECT_EQ(qldb_lock_map(holder_.get(), c.layer | LOCK_NB), c.conflict ? kRefused : 0);
            ASSERT_EQ(qldb_unlock_map(holder_.get()), 0);
        }
        // The layer holds its lock first.
        ASSERT_EQ(qldb_lock_map(holder_.get(), c.layer), 0);
        EXPECT_EQ(run_in_child([&](const ChildProcess::Report &report) { report(classic_lock(c.classic)); }),
                  std::vector<int>{c.conflict ? EACCES : 0});
        ASSERT_EQ(qldb_unlock_map(holder_.get()), 0);
    }
}

TEST(QldbLockFile, OpensTheMapFileWithoutTruncating) {
    ScratchDir dir;
    Map m = open_map(dir.map("m"), O_RDWR | O_CREAT);
    ASSERT_TRUE(m);
    ASSERT_EQ(qldb_test::put_all(m.get(), {{"k", "v"}}), 0);
    m.reset();
    struct stat before {};
    ASSERT_EQ(stat(dir.file("m").c_str(), &before), 0);

    int fd = -7;
    ASSERT_EQ(qldb_lock_file(&fd, dir.map("m").c_str(), O_RDWR | O_TRUNC, 0, "db"), 0);
    struct stat by_fd {};
    ASSERT_EQ(fstat(fd, &by_fd), 0);
    EXPECT_EQ(by_fd.st_ino, before.st_ino);
    EXPECT_EQ(by_fd.st_size, before.st_size) << "the lock descriptor's open must not truncate";
    EXPECT_EQ(qldb_unlock_file(fd), 0);
    EXPECT_EQ(qldb_unlock_file(fd), EBADF);

    fd = -7;
    EXPECT_EQ(qldb_lock_file(&fd, dir.map("missing").c_str(), O_RDWR, 0, "db"), ENOENT);
    EXPECT_LT(fd, 0);
    fd = -7;
    const std::string long_name(QLDB_NAME_BUF, 'n');
    EXPECT_EQ(qldb_lock_file(&fd, long_name.c_str(), O_RDWR, 0, "db"), QLDB_ST_NAME_TOO_LONG);
    EXPECT_EQ(fd, -7);
}

}  // namespace

namespace {

qldb_test::Map open_locked(const std::string &name, int mode, int lock, int *status) {
    qldb_user_ident who = qldb_test::current_user();
    qldb_handle *h = nullptr;
    *status = qldb_open_locked(&h, name.c_str(), mode, S_IRUSR | (mode == O_RDONLY ? 0 : S_IWUSR),
                               QL_SAFE_CREATE, "hash", &who, nullptr, lock);
    return qldb_test::Map(*status == 0 ? h : nullptr);
}

// What another process gets when it tries each lock without waiting.
std::vector<int> locks_seen_by_another(const std::string &name) {
    return run_in_child([&](const ChildProcess::Report &report) {
        for (int type : {LOCK_SH | LOCK_NB, LOCK_EX | LOCK_NB}) {
            int st = -1;
            Map m = open_locked(name, O_RDWR, type, &st);
            report(st);
        }
    });
}

TEST(QldbLockedOpen, HoldsTheLockFromTheOpenInEveryMode) {
    struct Case {
        const char *label;
        int mode;
        int lock;
        bool existing;
        std::vector<int> seen;  // LOCK_SH, then LOCK_EX, from another process
        size_t records;         // left in the map afterwards
    };
    const Case kCases[] = {
        {"plain, exclusive", O_RDWR, LOCK_EX, true, {kRefused, kRefused}, 1},
        {"read-only, shared", O_RDONLY, LOCK_SH, true, {0, kRefused}, 1},
        {"create of a missing map", O_RDWR | O_CREAT, LOCK_EX, false, {kRefused, kRefused}, 0},
        {"create over an existing map keeps it", O_RDWR | O_CREAT, LOCK_EX, true, {kRefused, kRefused}, 1},
        {"truncate", O_RDWR | O_CREAT | O_TRUNC, LOCK_EX, true, {kRefused, kRefused}, 0},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        if (c.existing) {
            Map m = open_map(dir.map("m"), O_RDWR | O_CREAT);
            ASSERT_TRUE(m);
            ASSERT_EQ(qldb_test::put_all(m.get(), {{"k", "v"}}), 0);
        }
        int st = -1;
        Map held = open_locked(dir.map("m"), c.mode, c.lock, &st);
        ASSERT_EQ(st, 0);
        EXPECT_EQ(locks_seen_by_another(dir.map("m")), c.seen);
        EXPECT_EQ(qldb_test::walk(held.get()).size(), c.records);
        if (c.mode != O_RDONLY) {
            ASSERT_EQ(qldb_test::put_all(held.get(), {{"n", "w"}}), 0);
        }
        held.reset();
        EXPECT_EQ(locks_seen_by_another(dir.map("m")), (std::vector<int>{0, 0}));
    }
}

TEST(QldbLockedOpen, RefusesWhatItCannotDoAndLeavesNothingOpen) {
    ScratchDir dir;
    ASSERT_TRUE(open_map(dir.map("m"), O_RDWR | O_CREAT));
    const int before = qldb_test::open_descriptors();
    struct Case {
        const char *label;
        int mode;
        int lock;
        int status;
    };
    const Case kCases[] = {
        {"no lock type", O_RDWR, 0, EINVAL},
        {"unlock is no lock type", O_RDWR, LOCK_UN, EINVAL},
        {"truncation under a shared lock", O_RDWR | O_TRUNC, LOCK_SH, EINVAL},
        {"exclusive lock on a read-only open", O_RDONLY, LOCK_EX, kRefused},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.label);
        int st = -1;
        EXPECT_FALSE(open_locked(dir.map("m"), c.mode, c.lock, &st));
        EXPECT_EQ(st, c.status);
        EXPECT_EQ(qldb_test::open_descriptors(), before);
    }
    // Held elsewhere: LOCK_NB fails at once.
    int st = -1;
    Map held = open_locked(dir.map("m"), O_RDWR, LOCK_EX, &st);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(locks_seen_by_another(dir.map("m")), (std::vector<int>{kRefused, kRefused}));
}

// A writer that waited for the lock while a rebuilt map was renamed over the
// locked one opens the new map.
TEST(QldbLockedOpen, FollowsAMapRenamedOverTheLockedOne) {
    ScratchDir dir;
    {
        Map m = open_map(dir.map("m"), O_RDWR | O_CREAT);
        ASSERT_EQ(qldb_test::put_all(m.get(), {{"old", "1"}}), 0);
        Map n = open_map(dir.map("new"), O_RDWR | O_CREAT);
        ASSERT_EQ(qldb_test::put_all(n.get(), {{"new", "2"}}), 0);
    }
    int st = -1;
    Map holder = open_locked(dir.map("m"), O_RDWR, LOCK_EX, &st);
    ASSERT_EQ(st, 0);
    const std::string name = dir.map("m");
    ChildProcess writer([&](const ChildProcess::Report &report) {
        // A forked child shares the parent's lock descriptor, and with it the
        // lock: its copy goes first, so the parent's close ends the lock.
        close(holder->lock_fd(holder.get()));
        report(1);  // about to wait for the lock
        int wst = -1;
        Map m = open_locked(name, O_RDWR, LOCK_EX, &wst);
        report(wst);
        if (m) report(qldb_test::put_all(m.get(), {{"added", "3"}}));
    });
    ASSERT_EQ(writer.next(), std::optional<int>(1));
    // Whether the child is already waiting or not, it must end up in the
    // renamed map: it cannot get the lock before the rename is done.
    ASSERT_EQ(rename(dir.file("new").c_str(), dir.file("m").c_str()), 0);
    holder.reset();
    EXPECT_EQ(writer.next(), std::optional<int>(0));
    EXPECT_EQ(writer.next(), std::optional<int>(0));
    EXPECT_TRUE(writer.finished_cleanly());
    Map m = open_map(dir.map("m"), O_RDONLY);
    ASSERT_TRUE(m);
    EXPECT_EQ(qldb_test::sorted(qldb_test::walk(m.get())),
              (qldb_test::Records{{"added", "3"}, {"new", "2"}}));
}

// Each handle's lock is its own: closing another handle on the same file in
// the same process leaves it in place, and within the process a second
// handle is kept out just as another process is.
TEST(QldbLockedOpen, EachHandleKeepsItsOwnLock) {
    struct Case {
        const char *label;
        int mode;
        int lock;
        bool by_lock_map;       // taken after a plain open rather than by the open
        int second_shared;      // LOCK_SH | LOCK_NB by a second handle here
        std::vector<int> seen;  // LOCK_SH, then LOCK_EX, from another process
    };
    const Case kCases[] = {
        {"locked open, shared", O_RDONLY, LOCK_SH, false, 0, {0, kRefused}},
        {"locked open, exclusive", O_RDWR, LOCK_EX, false, kRefused, {kRefused, kRefused}},
        {"lock taken on an open map, exclusive", O_RDWR, LOCK_EX, true, kRefused, {kRefused, kRefused}},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        const std::string name = dir.map("m");
        ASSERT_TRUE(open_map(name, O_RDWR | O_CREAT));
        int st = -1;
        Map held = c.by_lock_map ? open_map(name, c.mode) : open_locked(name, c.mode, c.lock, &st);
        ASSERT_TRUE(held);
        if (c.by_lock_map) {
            ASSERT_EQ(qldb_lock_map(held.get(), c.lock), 0);
        }
        {
            Map plain = open_map(name, O_RDONLY);
            ASSERT_TRUE(plain);
            EXPECT_EQ(qldb_lock_map(plain.get(), LOCK_SH | LOCK_NB), c.second_shared);
        }
        {
            Map locked = open_locked(name, O_RDONLY, LOCK_SH | LOCK_NB, &st);
            EXPECT_EQ(st, c.second_shared);
        }
        // Both second handles are closed again; the first one's lock stays.
        EXPECT_EQ(locks_seen_by_another(name), c.seen);
        held.reset();
        EXPECT_EQ(locks_seen_by_another(name), (std::vector<int>{0, 0}));
    }
}

// What a program started with exec finds open: the list of its descriptors
// with their targets, as ls shows them.
std::string descriptors_after_exec() {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        execl("/bin/ls", "ls", "-l", "/proc/self/fd/", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string seen;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
        if (n > 0)
            seen.append(buf, static_cast<size_t>(n));
        else if (errno != EINTR)
            break;
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "ls failed: " + seen;
    return seen;
}

// A program that a map tool or filter starts (system, popen) inherits no
// descriptor of the map, and so neither its lock.
TEST(QldbLockDescriptor, NotInheritedByAProgramStarted) {
    ScratchDir dir;
    const std::string name = dir.map("m");
    const std::string file = dir.file("m");
    ASSERT_TRUE(open_map(name, O_RDWR | O_CREAT));
    {
        // The check sees a descriptor that would be inherited.
        const int fd = open(file.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_NE(descriptors_after_exec().find(file), std::string::npos);
        close(fd);
    }
    struct Case {
        const char *label;
        int mode;
        int lock;  // 0: a plain open
    };
    const Case kCases[] = {
        {"plain open", O_RDWR, 0},
        {"locked open, shared", O_RDONLY, LOCK_SH},
        {"locked open, exclusive, emptying", O_RDWR | O_CREAT | O_TRUNC, LOCK_EX},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.label);
        int st = -1;
        Map m = c.lock == 0 ? open_map(name, c.mode, "hash", &st) : open_locked(name, c.mode, c.lock, &st);
        ASSERT_TRUE(m) << st;
        const std::string seen = descriptors_after_exec();
        EXPECT_EQ(seen.find("ls failed"), std::string::npos) << seen;
        EXPECT_EQ(seen.find(file), std::string::npos) << seen;
    }
    int fd = -1;
    ASSERT_EQ(qldb_lock_file(&fd, name.c_str(), O_RDONLY, 0, "db"), 0);
    EXPECT_EQ(descriptors_after_exec().find(file), std::string::npos) << "qldb_lock_file";
    EXPECT_EQ(qldb_unlock_file(fd), 0);
}

}  // namespace
