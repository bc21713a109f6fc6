// qldb-tool: makes, reads and lists map files through libqldb.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <ql/ql.h>

#include "map_file.h"
#include "map_input.h"

namespace qldb_tool {
namespace {

// Exit statuses, as grep has them: a missing key is not an error.
constexpr int kOk = 0, kMissing = 1, kError = 2;
// At most this many input errors are listed; the count covers the rest.
constexpr size_t kErrorsShown = 20;

// The usage text: on standard output with status 0 when asked for, on
// standard error with the error status after a mistake.
int usage(std::FILE *out = stderr) {
    std::fprintf(out,
                 "usage: qldb-tool -h|--help\n"
                 "       qldb-tool make [-t hash|btree] [-a] [-f] MAP < LINES\n"
                 "       qldb-tool get [-f] MAP KEY\n"
                 "       qldb-tool dump MAP\n"
                 "       qldb-tool types\n"
                 "MAP is the map's name without \".db\". LINES are \"key value\" lines; blank lines and\n"
                 "lines starting with '#' are skipped. make replaces the map (-a: adds to it, replacing\n"
                 "the values of keys already there). Keys are mail addresses and domains, looked up\n"
                 "without regard to case: make and get fold them to lower case, unless -f keeps\n"
                 "them as typed (use -f for both or for neither). Exit status: 0 done, 1 key not\n"
                 "found, 2 error.\n");
    return out == stdout ? kOk : kError;
}

int fail(const std::string &what, int status) {
    std::fprintf(stderr, "qldb-tool: %s: %s\n", what.c_str(), status_text(status).c_str());
    return kError;
}

int fail_open(const std::string &map, int status) {
    std::fprintf(stderr, "qldb-tool: %s: %s\n", map.c_str(), open_status_text(map, status).c_str());
    return kError;
}

// Mail addresses and domains are compared without regard to case, so the
// keys are stored and looked up in lower case.
void fold_case(std::string &key) {
    for (char &c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// LOCK_EX on the map file that a make replaces, held from before the new map
// is built until after it has been renamed into place. An in-place writer
// that waits for the old file meanwhile then finds the name leading to the
// new one and adds to that, instead of to a file that is gone.
class ReplacedMapLock {
  public:
    ReplacedMapLock() = default;
    ReplacedMapLock(const ReplacedMapLock &) = delete;
    ReplacedMapLock &operator=(const ReplacedMapLock &) = delete;
    ~ReplacedMapLock() { release(); }

    // 0, or an errno value. A map that is not there (or is a link, which
    // the rename replaces without touching its target) needs no lock.
    int take(const char *file) {
        constexpr int kAttempts = 16;
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            fd_ = ::open(file, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd_ < 0) return errno == ENOENT || errno == ELOOP ? 0 : errno;
            struct stat held, now;
            if (fstat(fd_, &held) != 0) return errno;
            if (!S_ISREG(held.st_mode)) {
                release();
                return 0;
            }
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            while (fcntl(fd_, F_SETLKW, &lock) != 0) {
                if (errno != EINTR) return errno;
            }
            // Another make may have renamed its map over this one while we
            // waited: lock that one instead.
            if (stat(file, &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino) return 0;
            release();
        }
        return QL_SAFE_E_CHANGED;
    }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    [[nodiscard]] bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// Runs a clean-up when the scope ends, unless dismissed.
template <class F>
class OnExit {
  public:
    explicit OnExit(F f) : f_(std::move(f)) {}
    OnExit(const OnExit &) = delete;
    OnExit &operator=(const OnExit &) = delete;
    ~OnExit() {
        if (armed_) f_();
    }
    void dismiss() { armed_ = false; }

  private:
    F f_;
    bool armed_ = true;
};

qldb_open_params tuning_for(const Input &in) {
    // A cache of about twice the data keeps a large make from going back to
    // the file for every record; the bounds keep small maps cheap and large
    // ones within reason.
    constexpr uint64_t kMinCache = 1u << 20, kMaxCache = 64u << 20;
    uint64_t cache = std::clamp<uint64_t>(2 * in.bytes + 64 * in.records.size(), kMinCache, kMaxCache);
    qldb_open_params p{};
    p.num_elements = static_cast<uint32_t>(std::min<size_t>(in.records.size(), UINT32_MAX));
    p.cache_size = static_cast<uint32_t>(cache);
    return p;
}

qldb_datum datum(const std::string &s) {
    return qldb_datum{const_cast<char *>(s.data()), s.size()};
}

int report_input_errors(const std::vector<std::string> &errors) {
    for (size_t i = 0; i < errors.size() && i < kErrorsShown; ++i)
        std::fprintf(stderr, "qldb-tool: stdin: %s\n", errors[i].c_str());
    if (errors.size() > kErrorsShown)
        std::fprintf(stderr, "qldb-tool: stdin: %zu more errors\n", errors.size() - kErrorsShown);
    std::fprintf(stderr, "qldb-tool: map not changed\n");
    return kError;
}

// Builds the whole map under a temporary name beside it and renames it into
// place: readers see the old map or the new one, never a half-written file.
int make_replace(const std::string &map, const char *type, const Input &in) {
    char final_file[QLDB_NAME_BUF], tmp_file[QLDB_NAME_BUF];
    if (int st = qldb_add_extension(final_file, sizeof final_file, map.c_str(), "db"); st != 0)
        return fail(map, st);
    std::string tmp_map = std::string(final_file) + ".new." + std::to_string(getpid());
    if (int st = qldb_add_extension(tmp_file, sizeof tmp_file, tmp_map.c_str(), "db"); st != 0)
        return fail(map, st);
    ReplacedMapLock old_map;
    if (int st = old_map.take(final_file); st != 0) return fail_open(map, st);
    unlink(tmp_file);  // left over by a run that was killed
    OnExit remove_tmp([&] { unlink(tmp_file); });

    qldb_open_params params = tuning_for(in);
    MapFile m;
    if (int st = m.open(tmp_map, O_RDWR | O_CREAT, S_IRUSR | S_IWUSR, QL_SAFE_CREATE, type, &params, LOCK_EX);
        st != 0)
        return fail_open(map, st);
    std::vector<std::string> errors;
    for (const auto &r : in.records) {
        qldb_datum k = datum(r.key), v = datum(r.value);
        int st = m->put(m.get(), &k, &v, QLDB_NO_OVERWRITE);
        if (st == QLDB_ST_KEY_EXISTS)
            errors.push_back("line " + std::to_string(r.line) + ": duplicate key \"" + r.key + "\"");
        else if (st != 0)
            return fail("line " + std::to_string(r.line), st);
    }
    if (!errors.empty()) return report_input_errors(errors);
    // Keep the group and read bits of the map being replaced, so that the
    // programs that read it still can.
    struct stat old;
    if (stat(final_file, &old) == 0) {
        (void)m->chown(m.get(), static_cast<uid_t>(-1), old.st_gid);
        (void)chmod(tmp_file, (old.st_mode & 0644) | S_IRUSR | S_IWUSR);
    }
    if (int st = m.close(); st != 0) return fail(tmp_file, st);
    // A map that was not there at the start may have been made since by an
    // in-place writer: the rename waits for that writer's lock too, so that
    // its records are replaced as a whole, never while it writes.
    if (!old_map.held()) {
        if (int st = old_map.take(final_file); st != 0) return fail_open(map, st);
    }
    if (rename(tmp_file, final_file) != 0) return fail(final_file, errno);
    remove_tmp.dismiss();
    return kOk;
}

// Adds to the map in place, under an exclusive lock taken before the map is
// read and held until it has been written out.
int make_append(const std::string &map, const char *type, const Input &in) {
    qldb_open_params params = tuning_for(in);
    MapFile m;
    if (int st = m.open(map, O_RDWR | O_CREAT, S_IRUSR | S_IWUSR, QL_SAFE_CREATE, type, &params, LOCK_EX);
        st != 0)
        return fail_open(map, st);
    for (const auto &r : in.records) {
        qldb_datum k = datum(r.key), v = datum(r.value);
        if (int st = m->put(m.get(), &k, &v, 0); st != 0) return fail("line " + std::to_string(r.line), st);
    }
    if (int st = m.close(); st != 0) return fail(map, st);
    return kOk;
}

int cmd_make(std::vector<std::string_view> args) {
    const char *type = nullptr;
    bool append = false, keep_case = false;
    std::string map;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-a") {
            append = true;
        } else if (args[i] == "-f") {
            keep_case = true;
        } else if (args[i] == "-t" && i + 1 < args.size()) {
            std::string t(args[++i]);
            if (!qldb_is_db_type(t.c_str())) {
                std::fprintf(stderr, "qldb-tool: -t takes hash or btree, not \"%s\"\n", t.c_str());
                return kError;
            }
            type = t == "hash" ? "hash" : "btree";
        } else if (map.empty() && !args[i].starts_with('-')) {
            map = args[i];
        } else {
            return usage();
        }
    }
    if (map.empty()) return usage();
    Input in = read_records(stdin);
    if (!in.errors.empty()) return report_input_errors(in.errors);
    if (!keep_case)
        for (auto &r : in.records) fold_case(r.key);
    // A new map is a hash unless asked otherwise; an append finds the type
    // of the map already there.
    if (append) return make_append(map, type, in);
    return make_replace(map, type ? type : "hash", in);
}

int open_for_reading(MapFile &m, const std::string &map) {
    if (int st = m.open(map, O_RDONLY, S_IRUSR, 0, nullptr, nullptr, LOCK_SH); st != 0)
        return fail_open(map, st);
    return kOk;
}

int cmd_get(std::vector<std::string_view> args) {
    const bool keep_case = !args.empty() && args[0] == "-f";
    if (keep_case) args.erase(args.begin());
    if (args.size() != 2) return usage();
    std::string map(args[0]), key(args[1]);
    if (!keep_case) fold_case(key);
    MapFile m;
    if (int rc = open_for_reading(m, map); rc != kOk) return rc;
    qldb_datum k = datum(key), v{};
    int st = m->get(m.get(), &k, &v, 0);
    if (st == QLDB_ST_NOT_FOUND) {
        std::fprintf(stderr, "qldb-tool: %s: no key \"%s\"\n", map.c_str(), key.c_str());
        return kMissing;
    }
    if (st != 0) return fail(map, st);
    std::fwrite(v.data, 1, v.size, stdout);
    std::fputc('\n', stdout);
    return std::fflush(stdout) == 0 ? kOk : fail("standard output", errno);
}

int cmd_dump(std::vector<std::string_view> args) {
    if (args.size() != 1) return usage();
    std::string map(args[0]);
    MapFile m;
    if (int rc = open_for_reading(m, map); rc != kOk) return rc;
    MapCursor c(m);
    if (c.status() != 0) return fail(map, c.status());
    qldb_datum k{}, v{};
    int st = c.get(k, v, QLDB_CURSOR_FIRST);
    for (; st == 0; st = c.get(k, v, QLDB_CURSOR_NEXT)) {
        std::fwrite(k.data, 1, k.size, stdout);
        std::fputc(' ', stdout);
        std::fwrite(v.data, 1, v.size, stdout);
        std::fputc('\n', stdout);
    }
    if (st != QLDB_ST_END_OF_DATA) return fail(map, st);
    return std::fflush(stdout) == 0 ? kOk : fail("standard output", errno);
}

int cmd_types(std::vector<std::string_view> args) {
    if (!args.empty()) return usage();
    qldb_print_available_types(0);
    return kOk;
}

struct Subcommand {
    std::string_view name;
    int (*run)(std::vector<std::string_view>);
};

constexpr Subcommand kSubcommands[] = {
    {"make", cmd_make},
    {"get", cmd_get},
    {"dump", cmd_dump},
    {"types", cmd_types},
};

}  // namespace
}  // namespace qldb_tool

int main(int argc, char *argv[]) {
    using namespace qldb_tool;
    if (argc < 2) return usage();
    if (std::string_view help = argv[1]; help == "-h" || help == "--help") return usage(stdout);
    std::vector<std::string_view> args(argv + 2, argv + argc);
    for (const auto &sub : kSubcommands)
        if (sub.name == argv[1]) return sub.run(std::move(args));
    return usage();
}
