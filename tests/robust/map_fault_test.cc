// The map layer under faults: a writer that rebuilds a map over and over
// while reader processes open, look up and close it in a loop; and map files
// that are cut short or hold garbage. Every reader and every damaged open
// runs in a process of its own, so that a crash is seen as a crash.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <ql/ql.h>
#include <qldb/qldb.h>

namespace {

using clock_type = std::chrono::steady_clock;

// A private directory (mode 0700, as the safety checks want), removed at the end.
class scratch_dir {
  public:
    scratch_dir() {
        char tmpl[] = "/tmp/robust-map.XXXXXX";
        if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
    }
    ~scratch_dir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
    std::string map(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

qldb_user_ident me() {
    qldb_user_ident u{};
    u.uid = getuid();
    u.gid = getgid();
    const passwd *pw = getpwuid(u.uid);
    snprintf(u.user_name, sizeof u.user_name, "%s", pw != nullptr ? pw->pw_name : "nobody");
    return u;
}

struct close_map {
    void operator()(qldb_handle *h) const {
        if (h->backend != nullptr) (void)h->close(h);
        qldb_free_database(h);
    }
};
using map_ptr = std::unique_ptr<qldb_handle, close_map>;

map_ptr open_map(const std::string &name, int mode, const char *type, int *status) {
    qldb_user_ident who = me();
    qldb_handle *h = nullptr;
    *status = qldb_open_database(&h, name.c_str(), mode, mode == O_RDONLY ? S_IRUSR : S_IRUSR | S_IWUSR,
                                 QL_SAFE_CREATE, type, &who, nullptr);
    return map_ptr(*status == 0 ? h : nullptr);
}

// A datum over the bytes of s, which must outlive it.
qldb_datum datum(const std::string &s) {
    return qldb_datum{const_cast<char *>(s.data()), s.size()};
}
qldb_datum datum(const std::string &&) = delete;

const std::string kGenKey = "gen";

// ---------------------------------------------------------- generations --
// The content of generation g: the key "gen" holding g, and 10 + g % 60
// records whose values name their generation and vary in length, so that
// the maps of two generations differ in shape as well as in content.
std::string key_of(int i) {
    return "key" + std::to_string(i);
}
int records_of(int g) {
    return 10 + g % 60;
}
std::string value_of(int g, int i) {
    return "g" + std::to_string(g) + ":" + key_of(i) + ":" +
           std::string(static_cast<size_t>((g * 7 + i) % 300), 'v');
}

int put_generation(qldb_handle *h, int g) {
    std::string gen = std::to_string(g);
    qldb_datum k = datum(kGenKey), v = datum(gen);
    if (int st = h->put(h, &k, &v, 0)) return st;
    for (int i = 0; i < records_of(g); ++i) {
        std::string key = key_of(i), value = value_of(g, i);
        qldb_datum kd = datum(key), vd = datum(value);
        if (int st = h->put(h, &kd, &vd, 0)) return st;
    }
    return 0;
}

// Deletes every record, through a cursor walk of the keys first.
int clear_map(qldb_handle *h) {
    std::vector<std::string> keys;
    qldb_cursor *c = nullptr;
    if (int st = h->cursor(h, &c, 0)) return st;
    qldb_datum k{}, v{};
    int st = c->get(c, &k, &v, QLDB_CURSOR_FIRST);
    while (st == 0) {
        keys.emplace_back(static_cast<const char *>(k.data), k.size);
        st = c->get(c, &k, &v, QLDB_CURSOR_NEXT);
    }
    (void)c->close(c);
    if (st != QLDB_ST_END_OF_DATA) return st;
    for (const std::string &key : keys) {
        qldb_datum kd = datum(key);
        if (int r = h->del(h, &kd, 0)) return r;
    }
    return 0;
}

// Reads the map once: "" when it holds one whole generation (*gen set),
// otherwise what is wrong.
std::string read_once(qldb_handle *h, int *gen) {
    qldb_datum k = datum(kGenKey), v{};
    if (int st = h->get(h, &k, &v, 0)) return "get gen: status " + std::to_string(st);
    *gen = atoi(std::string(static_cast<const char *>(v.data), v.size).c_str());
    for (int i = 0; i < records_of(*gen); ++i) {
        std::string key = key_of(i);
        qldb_datum kd = datum(key), vd{};
        if (int st = h->get(h, &kd, &vd, 0)) return "get " + key + ": status " + std::to_string(st);
        if (std::string(static_cast<const char *>(vd.data), vd.size) != value_of(*gen, i))
            return "record " + key + " not of generation " + std::to_string(*gen);
    }
    int count = 0;
    qldb_cursor *c = nullptr;
    if (int st = h->cursor(h, &c, 0)) return "cursor: status " + std::to_string(st);
    qldb_datum ck{}, cv{};
    int st = c->get(c, &ck, &cv, QLDB_CURSOR_FIRST);
    for (; st == 0; st = c->get(c, &ck, &cv, QLDB_CURSOR_NEXT)) ++count;
    (void)c->close(c);
    if (st != QLDB_ST_END_OF_DATA) return "walk: status " + std::to_string(st);
    if (count != records_of(*gen) + 1) return "walk found " + std::to_string(count) + " records";
    return "";
}

// ------------------------------------------------------------ processes --
// Runs body in a child process; body writes its report to the descriptor it
// gets. Returns the report, with the child's end appended when it did not
// exit with status 0.
class child {
  public:
    explicit child(const std::function<void(FILE *)> &body) {
        int fds[2];
        if (pipe(fds) != 0) return;
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            // A child that hangs (a loop inside a damaged file, say) ends
            // on the alarm and is reported as killed.
            alarm(60);
            close(fds[0]);
            FILE *out = fdopen(fds[1], "w");
            body(out);
            fclose(out);
            _exit(0);
        }
        close(fds[1]);
        read_fd_ = fds[0];
    }
    ~child() {
        if (read_fd_ >= 0) close(read_fd_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    child(const child &) = delete;
    child &operator=(const child &) = delete;

    std::string finish() {
        std::string text;
        char buf[512];
        ssize_t n;
        while ((n = read(read_fd_, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        if (WIFSIGNALED(status))
            text += " [killed by signal " + std::to_string(WTERMSIG(status)) + "]";
        else if (WEXITSTATUS(status) != 0)
            text += " [exit " + std::to_string(WEXITSTATUS(status)) + "]";
        return text;
    }

  private:
    pid_t pid_ = -1;
    int read_fd_ = -1;
};

enum class rebuild { under_lock, by_rename };
constexpr int kGenerations = 60;

// A shared lock on the map file, taken on a descriptor of its own before the
// map is opened and held until after it is closed. A handle reads the file's
// first page (which says how the records are laid out) when it opens, and
// keeps it in its private cache: a reader that opened while a writer held
// the exclusive lock would go on looking for records where the rebuilt file
// no longer has them, even after taking its own lock. So a reader locks
// first and opens second.
class shared_file_lock {
  public:
    explicit shared_file_lock(const std::string &map) {
        if (qldb_lock_file(&fd_, map.c_str(), O_RDONLY, 0, "db") != 0) return;
        struct flock fl {};
        fl.l_type = F_RDLCK;
        fl.l_whence = SEEK_SET;
        while ((status_ = fcntl(fd_, F_SETLKW, &fl) == 0 ? 0 : errno) == EINTR) {
        }
    }
    ~shared_file_lock() {
        if (fd_ >= 0) (void)qldb_unlock_file(fd_);
    }
    shared_file_lock(const shared_file_lock &) = delete;
    shared_file_lock &operator=(const shared_file_lock &) = delete;
    int status() const { return fd_ < 0 ? ENOENT : status_; }

  private:
    int fd_ = -1;
    int status_ = 0;
};

// A reader's report: "ok ROUNDS GENERATIONS" or the first fault.
//
// When a rename replaces the file between the open's safety check and the
// open itself, the open refuses with QL_SAFE_E_CHANGED: the file it checked
// is not the one it got. That is the layer's guard against a file swapped
// under a check, and a map tool that rebuilds by rename opens again; so
// does this reader (a few times in a row at most).
void reader(const std::string &map, rebuild how, clock_type::time_point until, FILE *out) {
    int rounds = 0;
    int changed_in_a_row = 0;
    std::set<int> seen;
    const std::string done = map + ".done";
    while (clock_type::now() < until && access(done.c_str(), F_OK) != 0) {
        std::optional<shared_file_lock> lock;
        if (how == rebuild::under_lock && lock.emplace(map).status() != 0) {
            fprintf(out, "lock: status %d", lock->status());
            return;
        }
        int st = 0;
        map_ptr h = open_map(map, O_RDONLY, "hash", &st);
        if (!h && how == rebuild::by_rename && st == QL_SAFE_E_CHANGED && ++changed_in_a_row < 20) continue;
        if (!h) {
            fprintf(out, "open: status %d", st);
            return;
        }
        changed_in_a_row = 0;
        int gen = -1;
        std::string fault = read_once(h.get(), &gen);
        if (!fault.empty()) {
            fprintf(out, "round %d: %s", rounds, fault.c_str());
            return;
        }
        seen.insert(gen);
        ++rounds;
        // fcntl gives a waiting exclusive lock no precedence over new shared
        // ones: a short pause between rounds keeps three readers from
        // starving the writer on a loaded machine.
        lock.reset();
        h.reset();
        usleep(200);
    }
    fprintf(out, "ok %d %zu", rounds, seen.size());
}

// The writer's report: "ok GENERATIONS" or the first fault.
// Writes a fixed number of generations (the deadline only bounds a stuck
// run), then leaves a marker that tells the readers to stop.
void writer(const std::string &map, rebuild how, clock_type::time_point until, FILE *out) {
    int g = 1;
    for (; g <= kGenerations && clock_type::now() < until; ++g) {
        int st = 0;
        if (how == rebuild::under_lock) {
            map_ptr h = open_map(map, O_RDWR, "hash", &st);
            if (h && (st = qldb_lock_map(h.get(), LOCK_EX)) == 0 && (st = clear_map(h.get())) == 0)
                st = put_generation(h.get(), g);
        } else {
            const std::string next = map + ".next";
            map_ptr h = open_map(next, O_RDWR | O_CREAT | O_TRUNC, "hash", &st);
            if (h) st = put_generation(h.get(), g);
            h.reset();
            if (st == 0 && rename((next + ".db").c_str(), (map + ".db").c_str()) != 0) st = errno;
        }
        if (st != 0) {
            fprintf(out, "generation %d: status %d", g, st);
            return;
        }
    }
    if (FILE *marker = fopen((map + ".done").c_str(), "w")) fclose(marker);
    fprintf(out, "ok %d", g - 1);
}

// Checks a reader's report; returns how many generations it saw.
size_t expect_ok_report(const std::string &who, const std::string &report) {
    int rounds = 0;
    size_t seen = 0;
    EXPECT_EQ(sscanf(report.c_str(), "ok %d %zu", &rounds, &seen), 2) << who << ": " << report;
    EXPECT_GE(rounds, 1) << who;
    return seen;
}

void run_rebuild(rebuild how) {
    scratch_dir dir;
    const std::string map = dir.map("aliases");
    {
        int st = 0;
        map_ptr h = open_map(map, O_RDWR | O_CREAT, "hash", &st);
        ASSERT_EQ(st, 0);
        ASSERT_EQ(put_generation(h.get(), 0), 0);
    }
    const auto until = clock_type::now() + std::chrono::seconds(60);
    child w([&](FILE *out) { writer(map, how, until, out); });
    std::vector<std::unique_ptr<child>> readers;
    for (int i = 0; i < 3; ++i)
        readers.push_back(std::make_unique<child>([&](FILE *out) { reader(map, how, until, out); }));

    std::string wrote = w.finish();
    int generations = 0;
    ASSERT_EQ(sscanf(wrote.c_str(), "ok %d", &generations), 1) << "writer: " << wrote;
    EXPECT_EQ(generations, kGenerations);
    size_t most_seen = 0;
    for (size_t i = 0; i < readers.size(); ++i)
        most_seen =
            std::max(most_seen, expect_ok_report("reader " + std::to_string(i), readers[i]->finish()));
    EXPECT_GE(most_seen, 2u) << "no reader saw the map change";

    // What is left is a sound Berkeley DB file holding the last generation.
    std::string verify = "db5.3_verify -q '" + map + ".db'";
    EXPECT_EQ(system(verify.c_str()), 0) << verify;
    int st = 0;
    map_ptr h = open_map(map, O_RDONLY, "hash", &st);
    ASSERT_EQ(st, 0);
    int gen = -1;
    EXPECT_EQ(read_once(h.get(), &gen), "");
    EXPECT_EQ(gen, generations);
}

TEST(MapUnderRebuild, ReadersSeeOldOrNewUnderExclusiveLock) {
    run_rebuild(rebuild::under_lock);
}

TEST(MapUnderRebuild, ReadersSeeOldOrNewAcrossRename) {
    run_rebuild(rebuild::by_rename);
}

// --------------------------------------------------------- damaged files --
int open_descriptors() {
    int n = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

// Opens a damaged map with every type, in a child process: the open gives a
// status; when it nevertheless succeeds, look-ups and a walk must end
// (whatever they return). Nothing may stay open. Returns "" or the fault.
std::string try_damaged(const std::string &map) {
    child c([&](FILE *out) {
        for (const char *type : {"hash", "btree", "implicit"}) {
            int before = open_descriptors();
            int st = 0;
            {
                map_ptr h = open_map(map, O_RDONLY, type, &st);
                if (h) {
                    for (int i = 0; i < 50; ++i) {
                        std::string key = key_of(i);
                        qldb_datum k = datum(key), v{};
                        (void)h->get(h.get(), &k, &v, 0);
                    }
                    qldb_cursor *cur = nullptr;
                    if (h->cursor(h.get(), &cur, 0) == 0) {
                        qldb_datum k{}, v{};
                        int r = cur->get(cur, &k, &v, QLDB_CURSOR_FIRST);
                        for (int steps = 0; r == 0 && steps < 100000; ++steps)
                            r = cur->get(cur, &k, &v, QLDB_CURSOR_NEXT);
                        (void)cur->close(cur);
                    }
                }
            }
            if (open_descriptors() != before)
                fprintf(out, "%s: descriptors left open (status %d); ", type, st);
        }
    });
    return c.finish();
}

TEST(DamagedMap, TruncatedOrGarbageFileGivesAStatus) {
    scratch_dir dir;
    const std::string good = dir.map("good");
    for (const char *type : {"hash", "btree"}) {
        std::string name = good + type;
        int st = 0;
        map_ptr h = open_map(name, O_RDWR | O_CREAT, type, &st);
        ASSERT_EQ(st, 0);
        for (int g = 0; g < 3; ++g) ASSERT_EQ(put_generation(h.get(), 40 + g), 0);
    }
    std::mt19937 rng(20240611);
    int variants = 0;
    auto check = [&](const std::string &what, const std::string &bytes) {
        const std::string map = dir.map("bad");
        FILE *f = fopen((map + ".db").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        fclose(f);
        EXPECT_EQ(try_damaged(map), "") << what;
        ++variants;
    };
    for (const char *type : {"hash", "btree"}) {
        std::string file = good + type + ".db";
        std::string whole(std::filesystem::file_size(file), '\0');
        FILE *f = fopen(file.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fread(whole.data(), 1, whole.size(), f), whole.size());
        fclose(f);
        for (size_t len : {size_t{0}, size_t{1}, size_t{4}, size_t{100}, size_t{511}, size_t{512},
                           size_t{4095}, size_t{4096}, size_t{4097}, whole.size() / 2, whole.size() - 1})
            if (len < whole.size())
                check(std::string(type) + " cut to " + std::to_string(len), whole.substr(0, len));
        // Bytes of the head of the file (its description of itself, which
        // the open reads) overwritten at random. Damage inside the record
        // pages of a file whose head is sound is not covered: Berkeley DB
        // trusts those pages and can read past its own buffers on them.
        for (int round = 0; round < 12; ++round) {
            std::string bytes = whole;
            size_t span = std::min<size_t>(bytes.size(), 512);
            for (int k = 0; k < 8; ++k) bytes[rng() % span] = static_cast<char>(rng());
            check(std::string(type) + " with damaged bytes, round " + std::to_string(round), bytes);
        }
    }
    std::string noise(8192, '\0');
    for (char &c : noise) c = static_cast<char>(rng());
    check("random bytes", noise);
    check("zero bytes", std::string(8192, '\0'));
    check("0xff bytes", std::string(8192, '\xff'));
    check("text", "this is not a map\n");
    EXPECT_GT(variants, 40);
}

}  // namespace
