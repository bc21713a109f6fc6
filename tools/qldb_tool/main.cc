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

#include "command_line.h"
#include "lock_wait.h"
#include "map_file.h"
#include "map_input.h"
#include "replaced_map_lock.h"

namespace qldb_tool {
namespace {

// Exit statuses, as grep has them: a missing key is not an error.
constexpr int kOk = 0, kMissing = 1, kError = 2;
// At most this many input errors are listed; the count covers the rest.
constexpr size_t kErrorsShown = 20;

constexpr const char *kMapOperand[] = {"MAP"};
constexpr const char *kMapKeyOperands[] = {"MAP", "KEY"};

int usage(std::FILE *out) {
    std::fprintf(out,
                 "usage: qldb-tool -h|--help|--version\n"
                 "       qldb-tool make [-t hash|btree] [-a] [-f] [-w SECONDS] MAP < LINES\n"
                 "       qldb-tool get [-f] [-w SECONDS] MAP KEY\n"
                 "       qldb-tool dump [-w SECONDS] MAP\n"
                 "       qldb-tool types\n"
                 "MAP is the map's name without \".db\". LINES are \"key value\" lines; blank lines and\n"
                 "lines starting with '#' are skipped. make replaces the map (-a: adds to it, replacing\n"
                 "the values of keys already there). Keys are mail addresses and domains, looked up\n"
                 "without regard to case: make and get fold them to lower case, unless -f keeps\n"
                 "them as typed (use -f for both or for neither). A map in use by another process\n"
                 "is waited for (said after a second); -w gives up after SECONDS. Exit status: 0\n"
                 "done, 1 key not found, 2 error.\n");
    return out == stdout ? kOk : kError;
}

// A mistake on the command line: the line that names it, then the usage of
// what was asked for.
int wrong_usage(const std::string &mistake, const char *synopsis) {
    std::fprintf(stderr, "qldb-tool: %s\nusage: %s (qldb-tool --help tells more)\n", mistake.c_str(),
                 synopsis);
    return kError;
}

int fail(const std::string &what, int status) {
    std::fprintf(stderr, "qldb-tool: %s: %s\n", what.c_str(), status_text(status).c_str());
    return kError;
}

// Mail addresses and domains are compared without regard to case, so the
// keys are stored and looked up in lower case.
void fold_case(std::string &key) {
    for (char &c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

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

// The lock type's word in the lines that name a lock.
const char *lock_kind(int lock) {
    return lock == LOCK_EX ? "exclusive" : "shared";
}

// Opens map `name` holding lock from before its first read, waiting for the
// lock as w allows. When it cannot, says so as "cannot DOING: why".
int open_map(MapFile &m, const std::string &name, const std::string &doing, int mode, int mode_mask,
             uint64_t sff, const char *type, qldb_open_params *params, int lock, const LockWait &w) {
    const auto st =
        wait_for_lock(w, lock_kind(lock), map_file_name(name), QLDB_ST_LOCK_REFUSED, [&](bool wait) {
            return m.open(name, mode, mode_mask, sff, type, params, wait ? lock : lock | LOCK_NB);
        });
    if (!st) return kError;
    if (*st != 0) {
        std::fprintf(stderr, "qldb-tool: cannot %s: %s\n", doing.c_str(),
                     open_status_text(name, *st).c_str());
        return kError;
    }
    return kOk;
}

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

// Takes the lock on the map being replaced; says why when it cannot.
int lock_replaced(ReplacedMapLock &old_map, const std::string &file, const LockWait &w) {
    const auto st = old_map.take(file.c_str(), w);
    if (!st) return kError;
    if (*st != 0) return fail("cannot lock map " + file, *st);
    return kOk;
}

// Builds the whole map under a temporary name beside it and renames it into
// place: readers see the old map or the new one, never a half-written file.
int make_replace(const std::string &final_file, const char *type, const Input &in, const LockWait &w) {
    const std::string tmp_map = final_file + ".new." + std::to_string(getpid());
    const std::string tmp_file = map_file_name(tmp_map);
    ReplacedMapLock old_map;
    if (int rc = lock_replaced(old_map, final_file, w); rc != kOk) return rc;
    unlink(tmp_file.c_str());  // left over by a run that was killed
    OnExit remove_tmp([&] { unlink(tmp_file.c_str()); });

    qldb_open_params params = tuning_for(in);
    MapFile m;
    if (int rc = open_map(m, tmp_map, "make map " + final_file, O_RDWR | O_CREAT, S_IRUSR | S_IWUSR,
                          QL_SAFE_CREATE, type, &params, LOCK_EX, w);
        rc != kOk)
        return rc;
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
    if (stat(final_file.c_str(), &old) == 0) {
        (void)m->chown(m.get(), static_cast<uid_t>(-1), old.st_gid);
        (void)chmod(tmp_file.c_str(), (old.st_mode & 0644) | S_IRUSR | S_IWUSR);
    }
    if (int st = m.close(); st != 0) return fail("cannot write map " + tmp_file, st);
    // A map that was not there at the start may have been made since by an
    // in-place writer: the rename waits for that writer's lock too, so that
    // its records are replaced as a whole, never while it writes.
    if (!old_map.held()) {
        if (int rc = lock_replaced(old_map, final_file, w); rc != kOk) return rc;
    }
    if (rename(tmp_file.c_str(), final_file.c_str()) != 0)
        return fail("cannot rename " + tmp_file + " to " + final_file, errno);
    remove_tmp.dismiss();
    return kOk;
}

// Adds to the map in place, under an exclusive lock taken before the map is
// read and held until it has been written out.
int make_append(const std::string &map, const std::string &file, const char *type, const Input &in,
                const LockWait &w) {
    qldb_open_params params = tuning_for(in);
    MapFile m;
    if (int rc = open_map(m, map, "open map " + file, O_RDWR | O_CREAT, S_IRUSR | S_IWUSR, QL_SAFE_CREATE,
                          type, &params, LOCK_EX, w);
        rc != kOk)
        return rc;
    for (const auto &r : in.records) {
        qldb_datum k = datum(r.key), v = datum(r.value);
        if (int st = m->put(m.get(), &k, &v, 0); st != 0) return fail("line " + std::to_string(r.line), st);
    }
    if (int st = m.close(); st != 0) return fail("cannot write map " + file, st);
    return kOk;
}

int cmd_make(const Options &o) {
    const std::string &map = o.operands[0];
    Input in = read_records(stdin);
    if (!in.errors.empty()) return report_input_errors(in.errors);
    if (!o.keep_case)
        for (auto &r : in.records) fold_case(r.key);
    // A new map is a hash unless asked otherwise; an append finds the type
    // of the map already there.
    if (o.append) return make_append(map, map_file_name(map), o.type, in, o.wait);
    return make_replace(map_file_name(map), o.type ? o.type : "hash", in, o.wait);
}

int open_for_reading(MapFile &m, const Options &o) {
    const std::string &map = o.operands[0];
    return open_map(m, map, "open map " + map_file_name(map), O_RDONLY, S_IRUSR, 0, nullptr, nullptr, LOCK_SH,
                    o.wait);
}

int cmd_get(const Options &o) {
    std::string key = o.operands[1];
    if (!o.keep_case) fold_case(key);
    MapFile m;
    if (int rc = open_for_reading(m, o); rc != kOk) return rc;
    qldb_datum k = datum(key), v{};
    int st = m->get(m.get(), &k, &v, 0);
    if (st == QLDB_ST_NOT_FOUND) {
        std::fprintf(stderr, "qldb-tool: %s: no key \"%s\"\n", o.operands[0].c_str(), key.c_str());
        return kMissing;
    }
    if (st != 0) return fail(o.operands[0], st);
    std::fwrite(v.data, 1, v.size, stdout);
    std::fputc('\n', stdout);
    return std::fflush(stdout) == 0 ? kOk : fail("standard output", errno);
}

int cmd_dump(const Options &o) {
    MapFile m;
    if (int rc = open_for_reading(m, o); rc != kOk) return rc;
    MapCursor c(m);
    if (c.status() != 0) return fail(o.operands[0], c.status());
    qldb_datum k{}, v{};
    int st = c.get(k, v, QLDB_CURSOR_FIRST);
    for (; st == 0; st = c.get(k, v, QLDB_CURSOR_NEXT)) {
        std::fwrite(k.data, 1, k.size, stdout);
        std::fputc(' ', stdout);
        std::fwrite(v.data, 1, v.size, stdout);
        std::fputc('\n', stdout);
    }
    if (st != QLDB_ST_END_OF_DATA) return fail(o.operands[0], st);
    return std::fflush(stdout) == 0 ? kOk : fail("standard output", errno);
}

int cmd_types(const Options &) {
    qldb_print_available_types(0);
    return kOk;
}

struct Command {
    CommandSpec spec;
    int (*run)(const Options &);
};

constexpr Command kCommands[] = {
    {{"make", "t:afw:", kMapOperand, "qldb-tool make [-t hash|btree] [-a] [-f] [-w SECONDS] MAP < LINES"},
     cmd_make},
    {{"get", "fw:", kMapKeyOperands, "qldb-tool get [-f] [-w SECONDS] MAP KEY"}, cmd_get},
    {{"dump", "w:", kMapOperand, "qldb-tool dump [-w SECONDS] MAP"}, cmd_dump},
    {{"types", "", {}, "qldb-tool types"}, cmd_types},
};

constexpr const char *kAnyCommand = "qldb-tool make|get|dump|types ...";

}  // namespace
}  // namespace qldb_tool

int main(int argc, char *argv[]) {
    using namespace qldb_tool;
    if (argc < 2) return wrong_usage("no command given", kAnyCommand);
    const std::string_view first = argv[1];
    if (first == "-h" || first == "--help") return usage(stdout);
    if (first == "--version") {
        std::printf("qldb-tool %s\n", QL_TOOLKIT_VERSION);
        return kOk;
    }
    const std::vector<std::string_view> args(argv + 2, argv + argc);
    for (const auto &command : kCommands) {
        if (command.spec.name != first) continue;
        Options o;
        if (auto mistake = parse_options(command.spec, args, o))
            return wrong_usage(*mistake, command.spec.synopsis);
        return command.run(o);
    }
    return wrong_usage("unknown command \"" + std::string(first) + "\"", kAnyCommand);
}
