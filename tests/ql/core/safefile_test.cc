// safefile, safeopen and filechanged against real files in a private
// directory. Some refusals need another owner than the test's own; those
// parts use chown when run as root and a different uid argument otherwise.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <ql/ql.h>

namespace {

// These ids are handed to chown as plain numbers, which needs no matching account. They differ
// from 0, so a file given away by a root run no longer belongs to the user running the test.
constexpr uid_t kOtherUid = 12345;
constexpr gid_t kOtherGid = 12346;

// The helpers are public because the case lambdas reach them through a SafeFileTest reference,
// which protected access would not permit from a derived test class. SetUp and TearDown must stay
// repeatable, since the table tests call them again for each case.
class SafeFileTest : public ::testing::Test {
  public:
    void SetUp() override {
        // The mask belongs to the whole process and is not restored. SafeopenCreatesWithSafeBits
        // depends on this exact value.
        umask(022);
        std::string tmpl = (std::filesystem::temp_directory_path() / "ql_safe_XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer. The
        // directory comes out with mode 0700, so a directory refusal in the tables stems from the
        // subdirectory a case makes, not from this one.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << strerror(errno);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        // Removing entries needs write and search permission on the directory, so the owner bits
        // are added back first. The error_code overloads keep a failed cleanup from throwing.
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(dir_, ec);
    }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    // Creates name with exactly the given permission bits and some content.
    void make_file(const std::string &name, mode_t mode, const char *content = "data\n") const {
        // The mode passed to open is cut by the umask, but chmod is not. Asking open for 0664
        // under umask 022 would yield 0644, so the wanted bits are set in a separate step after
        // the content is written.
        int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0) << name << ": " << strerror(errno);
        ASSERT_EQ(write(fd, content, strlen(content)), static_cast<ssize_t>(strlen(content)));
        close(fd);
        ASSERT_EQ(chmod(path(name).c_str(), mode), 0);
    }
    // As in make_file, the umask would turn a requested 0777 into 0755, hence the chmod.
    void make_dir(const std::string &name, mode_t mode) const {
        ASSERT_EQ(mkdir(path(name).c_str(), 0700), 0);
        ASSERT_EQ(chmod(path(name).c_str(), mode), 0);
    }
    // The target is stored as given and need not exist. A relative target is resolved from the
    // directory holding the link, so "f" names a sibling and "gone" leaves the link dangling.
    void make_link(const std::string &name, const std::string &target) const {
        ASSERT_EQ(symlink(target.c_str(), path(name).c_str()), 0);
    }
    // Uses stat, so a link yields the inode of its target. ASSERT macros need a void function,
    // hence EXPECT; a failed stat then returns the zeroed field.
    ino_t inode(const std::string &name) const {
        struct stat st {};
        EXPECT_EQ(stat(path(name).c_str(), &st), 0) << name;
        return st.st_ino;
    }
    // Uses lstat so that a dangling link still counts as existing.
    bool exists(const std::string &name) const {
        struct stat st {};
        return lstat(path(name).c_str(), &st) == 0;
    }

    // Checks as the user running the test, who also owns the files the helpers create. This keeps
    // the owner rule out of the way of the rule under test. Callers with no use for the record
    // leave out null and a local one is filled.
    int check(const std::string &name, uint64_t flags, int mode = S_IRUSR, struct stat *out = nullptr) const {
        struct stat st {};
        return safefile(path(name).c_str(), getuid(), getgid(), nullptr, flags, mode, out ? out : &st);
    }

    std::string dir_;
};

// Each case starts in an empty directory, which setup fills. The expected value is safefile's
// direct return: 0, an errno value or a QL_SAFE_E_ code. A null same_inode_as skips the record
// comparison, as in the refused cases.
struct SafefileCase {
    const char *name;
    std::function<void(SafeFileTest &)> setup;
    const char *file;
    uint64_t flags;
    int expected;
    const char *same_inode_as;  // the checked record must describe this file
};

// The write rules look at the bits 0020 and 0002 separately. Mode 0646 has only the second, so
// QL_SAFE_GROUP_WRITE does not help it, while QL_SAFE_WORLD_WRITE does.
TEST_F(SafeFileTest, SafefileChecksEachRule) {
    const SafefileCase cases[] = {
        {"plain file", [](SafeFileTest &t) { t.make_file("f", 0644); }, "f", 0, 0, "f"},
        {"symlink refused",
         [](SafeFileTest &t) {
             t.make_file("f", 0644);
             t.make_link("l", "f");
         },
         "l", 0, QL_SAFE_E_LINK, nullptr},
        {"symlink allowed reports the target",
         [](SafeFileTest &t) {
             t.make_file("f", 0644);
             t.make_link("l", "f");
         },
         "l", QL_SAFE_ALLOW_LINK, 0, "f"},
        {"link to a bad target is checked as the target",
         [](SafeFileTest &t) {
             // The link itself breaks no rule once links are allowed, so the refusal has to come
             // from the 0020 bit of the target.
             t.make_file("f", 0664);
             t.make_link("l", "f");
         },
         "l", QL_SAFE_ALLOW_LINK, QL_SAFE_E_WRITABLE, nullptr},
        {"directory", [](SafeFileTest &t) { t.make_dir("d", 0755); }, "d", 0, QL_SAFE_E_NOTREG, nullptr},
        {"fifo", [](SafeFileTest &t) { ASSERT_EQ(mkfifo(t.path("p").c_str(), 0600), 0); }, "p", 0,
         QL_SAFE_E_NOTREG, nullptr},
        {"group-writable", [](SafeFileTest &t) { t.make_file("f", 0664); }, "f", 0, QL_SAFE_E_WRITABLE,
         nullptr},
        {"group-writable allowed", [](SafeFileTest &t) { t.make_file("f", 0664); }, "f", QL_SAFE_GROUP_WRITE,
         0, "f"},
        {"world-writable with group allowed", [](SafeFileTest &t) { t.make_file("f", 0646); }, "f",
         QL_SAFE_GROUP_WRITE, QL_SAFE_E_WRITABLE, nullptr},
        {"world-writable allowed", [](SafeFileTest &t) { t.make_file("f", 0646); }, "f", QL_SAFE_WORLD_WRITE,
         0, "f"},
        {"missing", [](SafeFileTest &) {}, "f", 0, ENOENT, nullptr},
        {"missing in a missing directory", [](SafeFileTest &) {}, "nodir/f", QL_SAFE_CREATE, ENOENT, nullptr},
        {"world-writable directory",
         [](SafeFileTest &t) {
             t.make_dir("d", 0777);
             t.make_file("d/f", 0644);
         },
         "d/f", 0, QL_SAFE_E_DIR, nullptr},
        {"group-writable directory",
         [](SafeFileTest &t) {
             t.make_dir("d", 0770);
             t.make_file("d/f", 0644);
         },
         "d/f", 0, QL_SAFE_E_DIR, nullptr},
        {"sticky world-writable directory",
         [](SafeFileTest &t) {
             // In a sticky directory, users other than root can remove or rename only entries they
             // own, unless they own the directory. Others therefore cannot swap d/f, and 01777
             // passes where 0777 is refused.
             t.make_dir("d", 01777);
             t.make_file("d/f", 0644);
         },
         "d/f", 0, 0, "d/f"},
        {"unsafe directory allowed",
         [](SafeFileTest &t) {
             t.make_dir("d", 0777);
             t.make_file("d/f", 0644);
         },
         "d/f", QL_SAFE_UNSAFE_DIR, 0, "d/f"},
        {"link into an unsafe directory",
         [](SafeFileTest &t) {
             // The link lies in the private 0700 directory, so only the directory of its target
             // can cause the refusal.
             t.make_dir("d", 0777);
             t.make_file("d/f", 0644);
             t.make_link("l", "d/f");
         },
         "l", QL_SAFE_ALLOW_LINK, QL_SAFE_E_DIR, nullptr},
        {"missing to create in an unsafe directory", [](SafeFileTest &t) { t.make_dir("d", 0777); }, "d/f",
         QL_SAFE_CREATE, QL_SAFE_E_DIR, nullptr},
        {"dangling link", [](SafeFileTest &t) { t.make_link("l", "gone"); }, "l", QL_SAFE_ALLOW_LINK, ENOENT,
         nullptr},
        {"dangling link is never created through", [](SafeFileTest &t) { t.make_link("l", "gone"); }, "l",
         QL_SAFE_ALLOW_LINK | QL_SAFE_CREATE, QL_SAFE_E_LINK, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts over with an empty directory, because symlink, mkdir and mkfifo fail on a name
        // left by an earlier case. The directory of the last case is left to the framework's own
        // TearDown.
        TearDown();
        SetUp();
        c.setup(*this);
        struct stat st {};
        EXPECT_EQ(check(c.file, c.flags, S_IRUSR, &st), c.expected);
        if (c.same_inode_as) {
            EXPECT_EQ(st.st_ino, inode(c.same_inode_as));
        }
    }
}

TEST_F(SafeFileTest, MissingFileMayBeCreatedOnlyWithTheFlag) {
    struct stat st {};
    // Filled with an ordinary file mode beforehand, so the marker found below must have been
    // written by the successful call.
    st.st_mode = S_IFREG | 0644;
    EXPECT_EQ(check("f", 0, S_IRUSR | S_IWUSR, &st), ENOENT);
    EXPECT_EQ(check("f", QL_SAFE_CREATE, S_IRUSR | S_IWUSR, &st), 0);
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(QL_SAFE_CREATE_MARKER));
    EXPECT_FALSE(exists("f")) << "safefile itself never creates";
}

TEST_F(SafeFileTest, WrongOwnerIsRefused) {
    make_file("f", 0644);
    // Without root the file cannot be given away, so the check is made for a uid that is neither
    // the owner's nor 0.
    uid_t checker = getuid() + 1;
    if (getuid() == 0) {
        // Owned by root the file passes for anyone; give it to another user
        // and check for root's sake.
        ASSERT_EQ(chown(path("f").c_str(), kOtherUid, kOtherGid), 0);
        checker = 0;
    }
    struct stat st {};
    EXPECT_EQ(safefile(path("f").c_str(), checker, getgid(), nullptr, 0, S_IRUSR, &st), QL_SAFE_E_OWNER);
    EXPECT_EQ(safefile(path("f").c_str(), checker, getgid(), nullptr, QL_SAFE_ANY_OWNER, S_IRUSR, &st), 0);
    struct stat own {};
    ASSERT_EQ(stat(path("f").c_str(), &own), 0);
    // The same file passes without QL_SAFE_ANY_OWNER once the checker is its owner, so the refusal
    // above was about ownership alone.
    EXPECT_EQ(safefile(path("f").c_str(), own.st_uid, getgid(), nullptr, 0, S_IRUSR, &st), 0);
}

TEST_F(SafeFileTest, RootOwnedFilePassesForAnyUser) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to own a file as root";
    make_file("f", 0644);
    struct stat st {};
    EXPECT_EQ(safefile(path("f").c_str(), kOtherUid, kOtherGid, nullptr, 0, S_IRUSR, &st), 0);
}

// Access is judged by the first class that applies, as the kernel does: a
// group that may not read is refused even where others may.
TEST_F(SafeFileTest, PermissionBitsDenyAccess) {
    make_file("f", 0600);
    // A root run must give the file away: with owner uid 0 the owner cases would be judged as
    // root, which passes regardless of the bits.
    if (getuid() == 0) {
        ASSERT_EQ(chown(path("f").c_str(), kOtherUid, kOtherGid), 0);
    }
    struct stat own {};
    ASSERT_EQ(stat(path("f").c_str(), &own), 0);
    // These ids are only passed as arguments and differ from the owner's; in a root run the
    // stranger is 12345 + 1000 = 13345.
    const uid_t stranger = own.st_uid + 1000;
    const gid_t other_group = own.st_gid + 1000;
    struct Case {
        const char *name;
        mode_t bits;
        uid_t uid;
        gid_t gid;
        // The wanted access is written in owner bits whichever class applies. For a group member
        // S_IRUSR, 0400, stands for 0040: mode 0640 has that bit and passes, 0604 lacks it and
        // gives EACCES.
        int mode;
        int expected;
    } const cases[] = {
        {"owner reads 0600", 0600, own.st_uid, own.st_gid, S_IRUSR | S_IWUSR, 0},
        {"owner reads write-only", 0200, own.st_uid, own.st_gid, S_IRUSR, EACCES},
        {"owner writes read-only", 0400, own.st_uid, own.st_gid, S_IWUSR, EACCES},
        {"owner class decides over others", 0044, own.st_uid, own.st_gid, S_IRUSR, EACCES},
        {"group reads 0640", 0640, stranger, own.st_gid, S_IRUSR, 0},
        {"group class decides over others", 0604, stranger, own.st_gid, S_IRUSR, EACCES},
        {"others read 0604", 0604, stranger, other_group, S_IRUSR, 0},
        {"others denied 0640", 0640, stranger, other_group, S_IRUSR, EACCES},
        {"root passes the bits", 0000, 0, 0, S_IRUSR | S_IWUSR, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(chmod(path("f").c_str(), c.bits), 0);
        struct stat st {};
        // QL_SAFE_ANY_OWNER switches off the owner rule, which would otherwise refuse the stranger
        // cases before their permission bits counted.
        EXPECT_EQ(safefile(path("f").c_str(), c.uid, c.gid, nullptr, QL_SAFE_ANY_OWNER, c.mode, &st),
                  c.expected);
    }
}

// Closes the descriptor even when a failed ASSERT returns early. Copying is deleted because two
// owners would close the same number twice, and the second close could hit a descriptor reused in
// between.
class FdOwner {
  public:
    explicit FdOwner(int fd) : fd_(fd) {}
    ~FdOwner() {
        if (fd_ >= 0) close(fd_);
    }
    FdOwner(const FdOwner &) = delete;
    FdOwner &operator=(const FdOwner &) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// A blocking read-only open of a fifo without a writer waits forever, so the fifo case would hang
// if safeopen opened it that way. Creation takes both O_CREAT and QL_SAFE_CREATE; either one alone
// ends in ENOENT.
TEST_F(SafeFileTest, SafeopenRefusesUnsafeFiles) {
    struct Case {
        const char *name;
        std::function<void(SafeFileTest &)> setup;
        const char *file;
        int omode;
        uint64_t flags;
        int expected_errno;  // 0: the open succeeds
    } const cases[] = {
        {"plain file", [](SafeFileTest &t) { t.make_file("f", 0644); }, "f", O_RDONLY, 0, 0},
        {"symlink refused",
         [](SafeFileTest &t) {
             t.make_file("f", 0644);
             t.make_link("l", "f");
         },
         "l", O_RDONLY, 0, QL_SAFE_E_LINK},
        {"symlink allowed",
         [](SafeFileTest &t) {
             t.make_file("f", 0644);
             t.make_link("l", "f");
         },
         "l", O_RDONLY, QL_SAFE_ALLOW_LINK, 0},
        {"fifo refused without hanging",
         [](SafeFileTest &t) { ASSERT_EQ(mkfifo(t.path("p").c_str(), 0600), 0); }, "p", O_RDONLY, 0,
         QL_SAFE_E_NOTREG},
        {"directory", [](SafeFileTest &t) { t.make_dir("d", 0755); }, "d", O_RDONLY, 0, QL_SAFE_E_NOTREG},
        {"group-writable", [](SafeFileTest &t) { t.make_file("f", 0664); }, "f", O_RDWR, 0,
         QL_SAFE_E_WRITABLE},
        {"group-writable allowed", [](SafeFileTest &t) { t.make_file("f", 0664); }, "f", O_RDWR,
         QL_SAFE_GROUP_WRITE, 0},
        {"world-writable", [](SafeFileTest &t) { t.make_file("f", 0646); }, "f", O_RDWR, QL_SAFE_GROUP_WRITE,
         QL_SAFE_E_WRITABLE},
        {"missing, O_CREAT without the flag", [](SafeFileTest &) {}, "f", O_RDWR | O_CREAT, 0, ENOENT},
        {"missing, the flag without O_CREAT", [](SafeFileTest &) {}, "f", O_RDWR, QL_SAFE_CREATE, ENOENT},
        {"O_EXCL on an existing file", [](SafeFileTest &t) { t.make_file("f", 0644); }, "f",
         O_RDWR | O_CREAT | O_EXCL, QL_SAFE_CREATE, EEXIST},
        {"dangling link is not created through", [](SafeFileTest &t) { t.make_link("l", "gone"); }, "l",
         O_RDWR | O_CREAT, QL_SAFE_CREATE | QL_SAFE_ALLOW_LINK, QL_SAFE_E_LINK},
        {"dangling link without the link flag", [](SafeFileTest &t) { t.make_link("l", "gone"); }, "l",
         O_RDWR | O_CREAT, QL_SAFE_CREATE, QL_SAFE_E_LINK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.setup(*this);
        // Cleared so that a value left by the setup cannot pass for the one safeopen reports.
        errno = 0;
        FdOwner fd(safeopen(path(c.file).c_str(), c.omode, 0640, c.flags));
        if (c.expected_errno == 0) {
            EXPECT_GE(fd.get(), 0) << strerror(errno);
        } else {
            EXPECT_EQ(fd.get(), -1);
            EXPECT_EQ(errno, c.expected_errno) << strerror(errno);
        }
        if (c.expected_errno == ENOENT) {
            EXPECT_FALSE(exists(c.file)) << "a refused open created the file";
        }
        EXPECT_FALSE(exists("gone")) << "created through a link";
    }
}

TEST_F(SafeFileTest, SafeopenCreatesWithSafeBits) {
    FdOwner fd(safeopen(path("f").c_str(), O_RDWR | O_CREAT, 0666, QL_SAFE_CREATE));
    ASSERT_GE(fd.get(), 0) << strerror(errno);
    struct stat st {};
    ASSERT_EQ(fstat(fd.get(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "group/world write bits dropped";
    // The flag lives in the open file description, so it would otherwise affect later reads and
    // writes through this descriptor.
    EXPECT_EQ(fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0) << "internal O_NONBLOCK left on";

    // QL_SAFE_GROUP_WRITE lets safeopen keep the 0020 bit, but the kernel still applies the umask:
    // 0666 without 0022 is 0644.
    FdOwner fd2(safeopen(path("g").c_str(), O_RDWR | O_CREAT, 0666, QL_SAFE_CREATE | QL_SAFE_GROUP_WRITE));
    ASSERT_GE(fd2.get(), 0) << strerror(errno);
    ASSERT_EQ(stat(path("g").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "umask 022 still applies";
}

TEST_F(SafeFileTest, SafeopenTruncatesOnlyAfterTheChecks) {
    make_file("bad", 0664, "keep\n");
    errno = 0;
    EXPECT_EQ(safeopen(path("bad").c_str(), O_RDWR | O_TRUNC, 0640, 0), -1);
    EXPECT_EQ(errno, QL_SAFE_E_WRITABLE);
    struct stat st {};
    ASSERT_EQ(stat(path("bad").c_str(), &st), 0);
    // The five bytes of "keep\n" must survive, which rules out passing O_TRUNC straight to the
    // first open.
    EXPECT_EQ(st.st_size, 5) << "a refused file was truncated";

    make_file("good", 0644, "gone\n");
    FdOwner fd(safeopen(path("good").c_str(), O_RDWR | O_TRUNC, 0640, 0));
    ASSERT_GE(fd.get(), 0) << strerror(errno);
    ASSERT_EQ(stat(path("good").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

TEST_F(SafeFileTest, FilechangedTiesTheCheckToTheOpenFile) {
    make_file("f", 0644);
    struct stat st {};
    ASSERT_EQ(check("f", 0, S_IRUSR, &st), 0);
    {
        FdOwner fd(safeopen(path("f").c_str(), O_RDONLY, 0640, 0));
        ASSERT_GE(fd.get(), 0);
        EXPECT_EQ(filechanged(path("f").c_str(), fd.get(), &st), 0);
    }
    // Another file renamed over the checked one between check and open.
    make_file("swap", 0644);
    // Both files exist at the moment of the rename, so their inode numbers must differ. Removing f
    // before creating its replacement could have let the number be reused.
    ASSERT_EQ(rename(path("swap").c_str(), path("f").c_str()), 0);
    FdOwner fd(safeopen(path("f").c_str(), O_RDONLY, 0640, 0));
    ASSERT_GE(fd.get(), 0);
    // Name and descriptor agree on the new file here; only the record in st still describes the
    // old one.
    EXPECT_EQ(filechanged(path("f").c_str(), fd.get(), &st), QL_SAFE_E_CHANGED);

    // The error is the return value itself, not a -1 with errno set as in safeopen.
    EXPECT_EQ(filechanged(path("f").c_str(), -1, &st), EBADF);
}

TEST_F(SafeFileTest, FilechangedWithTheCreationMarker) {
    struct stat st {};
    // Nothing exists yet, so the record holds the marker in place of an inode to compare. The
    // later calls show what filechanged goes by instead, including the number of names and the
    // owner.
    ASSERT_EQ(check("f", QL_SAFE_CREATE, S_IRUSR | S_IWUSR, &st), 0);
    ASSERT_EQ(st.st_mode, static_cast<mode_t>(QL_SAFE_CREATE_MARKER));
    FdOwner fd(safeopen(path("f").c_str(), O_RDWR | O_CREAT, 0640, QL_SAFE_CREATE));
    ASSERT_GE(fd.get(), 0) << strerror(errno);
    EXPECT_EQ(filechanged(path("f").c_str(), fd.get(), &st), 0);

    // A second name means the file did not come fresh from this open.
    ASSERT_EQ(link(path("f").c_str(), path("f2").c_str()), 0);
    EXPECT_EQ(filechanged(path("f").c_str(), fd.get(), &st), QL_SAFE_E_CHANGED);
    ASSERT_EQ(unlink(path("f2").c_str()), 0);
    EXPECT_EQ(filechanged(path("f").c_str(), fd.get(), &st), 0);

    make_dir("d", 0755);
    FdOwner dirfd(open(path("d").c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_GE(dirfd.get(), 0);
    // Name and descriptor agree on the directory too, but that is not enough under the marker.
    EXPECT_EQ(filechanged(path("d").c_str(), dirfd.get(), &st), QL_SAFE_E_CHANGED);

    // Changing the owner needs effective root rights, hence geteuid rather than getuid.
    if (geteuid() == 0) {
        ASSERT_EQ(fchown(fd.get(), kOtherUid, kOtherGid), 0);
        EXPECT_EQ(filechanged(path("f").c_str(), fd.get(), &st), QL_SAFE_E_CHANGED) << "someone else's file";
    }
}

}  // namespace
