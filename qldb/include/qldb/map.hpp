// map.hpp - keyed map files from C++20, on top of <qldb/qldb.h>.
//
//     qldb::map m("/etc/mail/senders", qldb::access::read);
//     if (auto v = m.get("alice@example.org")) use(*v);
//     for (auto [key, value] : m) ...
//
// A qldb::map owns one open handle: its destructor closes and frees it. It is
// movable, not copyable, and used by one thread at a time (a handle has no
// locking of its own; give each thread its own map or guard one with a
// mutex). A map opened for writing holds an exclusive lock on the file from
// before its first read to its close; one opened for reading holds a shared
// lock, so a reader never sees a writer's half-done work.
//
// Locks within one process. Each map's lock is its own (an open-file-
// description lock, not a process's record lock): closing one map never
// drops another's lock. So two maps on one file in one process conflict as
// two processes would: a writer map and any other map on the same file
// exclude each other, and opening the second waits for the first to close.
// Within one thread that wait never ends; open a second map on a file only
// from another thread, or use the one you have. Two readers share the file.
//
// A program that runs for long and looks keys up now and then (a filter)
// uses qldb::reader instead: a map held open holds its lock, and keeps every
// writer waiting, for as long as it is open.
//
// Views. The string_views that get() and an iteration yield point into the
// map layer's memory: valid only until the next call on the same map (or the
// next step of the iteration). Copy what you keep. An iteration keeps the
// map's handle alive, so it may outlive the map object; begin() and from()
// are refused on a temporary map, whose records would die with the
// statement.
//
// Errors. Both C++ headers of this toolkit report failures by throwing: here
// qldb::error, in <vantle/filter.hpp> vantle::error. Each carries a status
// (here the map layer's int status, as in qldb.h) and a text saying what
// failed and why. A key that is not there is no error: get() returns
// std::nullopt and erase() false.
#ifndef QLDB_MAP_HPP
#define QLDB_MAP_HPP

#if !defined(__cplusplus) || __cplusplus < 202002L
#error "<qldb/map.hpp> needs C++20: compile with -std=c++20 (CMake: target_compile_features(... cxx_std_20))"
#else

#include <fcntl.h>
#include <ql/ql.h>  // QL_SAFE_* for open_options::safety
#include <qldb/qldb.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace qldb {

class error : public std::runtime_error {
  public:
    error(int status, const std::string &text) : std::runtime_error(text), status_(status) {}
    [[nodiscard]] int status() const noexcept { return status_; }

  private:
    int status_;
};

enum class access { read, write };

struct open_options {
    std::string type = "hash";  // "hash", "btree" or "implicit"
    bool create = false;        // create a missing map (needs QL_SAFE_CREATE in safety)
    bool truncate = false;      // empty the map on open (write only)
    uint64_t safety = 0;        // QL_SAFE_* check flags of <ql/ql.h>
    // The identity the file is judged for; by default the process's real
    // user and group.
    std::optional<qldb_user_ident> user;
    std::optional<qldb_open_params> params;
};

// One record of an iteration.
struct record {
    std::string_view key;
    std::string_view value;
};

namespace detail {

// Turns a status into words; an open's safety refusals have texts of their
// own, since they reuse errno values with another meaning.
[[noreturn]] inline void fail(int status, const std::string &what) {
    throw error(status, what + ": " + qldb_strerror(status));
}

[[noreturn]] inline void fail_open(int status, const std::string &what) {
    throw error(status, what + ": " + qldb_open_strerror(status));
}

inline qldb_datum datum(std::string_view s) noexcept {
    // The layer only reads a datum passed in.
    return qldb_datum{const_cast<char *>(s.data()), s.size()};
}

inline std::string_view view(const qldb_datum &d) noexcept {
    return d.data == nullptr ? std::string_view()
                             : std::string_view(static_cast<const char *>(d.data), d.size);
}

struct cursor_closer {
    void operator()(qldb_cursor *c) const noexcept { (void)c->close(c); }
};
using cursor_ptr = std::unique_ptr<qldb_cursor, cursor_closer>;

// The one owner of an open handle: closes and frees it.
struct handle_closer {
    void operator()(qldb_handle *h) const noexcept {
        (void)h->close(h);
        qldb_free_database(h);
    }
};
using handle_ptr = std::unique_ptr<qldb_handle, handle_closer>;

// A map and its live iterations share the handle: it closes when the last
// of them is gone, never under a cursor. map::close takes it back (keep)
// to report the close's status itself.
struct shared_closer {
    bool keep = false;
    void operator()(qldb_handle *h) const noexcept {
        if (!keep) handle_closer()(h);
    }
};
using shared_handle = std::shared_ptr<qldb_handle>;

inline qldb_user_ident identity(const open_options &o) {
    if (o.user) return *o.user;
    qldb_user_ident who{};
    who.uid = getuid();
    who.gid = getgid();
    return who;
}

// qldb_open_locked with the options; throws on failure.
inline handle_ptr open_locked(const std::string &name, int mode, int mask, const open_options &o, int lock) {
    qldb_user_ident who = identity(o);
    std::optional<qldb_open_params> params = o.params;
    qldb_handle *h = nullptr;
    int st = qldb_open_locked(&h, name.c_str(), mode, mask, o.safety, o.type.c_str(), &who,
                              params ? &*params : nullptr, lock);
    if (st != 0) fail_open(st, "opening map " + name);
    return handle_ptr(h);
}

}  // namespace detail

// Walks records with a cursor of its own; the cursor closes when the walk
// ends, fails, or the iterator goes away. Compare with std::default_sentinel.
class iterator {
  public:
    using value_type = record;
    using difference_type = std::ptrdiff_t;
    using iterator_concept = std::input_iterator_tag;

    iterator() = default;
    iterator(iterator &&) noexcept = default;
    iterator &operator=(iterator &&) noexcept = default;

    const record &operator*() const noexcept { return rec_; }
    const record *operator->() const noexcept { return &rec_; }
    iterator &operator++() {
        step(QLDB_CURSOR_NEXT);
        return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator &it, std::default_sentinel_t) noexcept { return !it.cursor_; }

  private:
    friend class map;
    friend class range;

    // position QLDB_CURSOR_FIRST, or QLDB_CURSOR_RANGE with the key to start at.
    iterator(detail::shared_handle h, uint32_t position, std::string_view from) : handle_(std::move(h)) {
        qldb_cursor *c = nullptr;
        int st = handle_->cursor(handle_.get(), &c, 0);
        if (st != 0) detail::fail(st, "opening a cursor");
        cursor_.reset(c);
        key_ = detail::datum(from);
        step(position);
    }

    void step(uint32_t position) {
        qldb_datum value{};
        int st = cursor_->get(cursor_.get(), &key_, &value, position);
        if (st == QLDB_ST_END_OF_DATA) {
            end();
            return;
        }
        if (st != 0) {
            end();
            detail::fail(st, "reading the next record");
        }
        rec_ = {detail::view(key_), detail::view(value)};
    }

    // The cursor goes before the handle it reads.
    void end() noexcept {
        cursor_.reset();
        handle_.reset();
    }

    detail::shared_handle handle_;  // declared first: destroyed after the cursor
    detail::cursor_ptr cursor_;
    qldb_datum key_{};
    record rec_;
};
static_assert(std::input_iterator<iterator>);

// The records from a key on: in a btree map every key not less than it, in
// order; in a hash map (which has no order) that key exactly, then the rest
// in the map's own order, or nothing when the key is missing.
class range {
  public:
    iterator begin() const { return iterator(h_, QLDB_CURSOR_RANGE, from_); }
    std::default_sentinel_t end() const noexcept { return {}; }

  private:
    friend class map;
    range(detail::shared_handle h, std::string_view from) : h_(std::move(h)), from_(from) {}
    detail::shared_handle h_;
    std::string from_;
};

class map {
  public:
    // Opens map `name` (the file is name.db) and locks it. Throws qldb::error.
    map(const std::string &name, access a, const open_options &o = {}) {
        bool writer = a == access::write;
        int mode = writer ? O_RDWR : O_RDONLY;
        if (o.create) mode |= O_CREAT;
        if (o.truncate && writer) mode |= O_TRUNC;
        int mask = writer ? S_IRUSR | S_IWUSR : S_IRUSR;
        // The lock is taken before Berkeley DB reads the file and held to the
        // close: a writer never works from a view another writer has changed.
        h_ = detail::shared_handle(
            detail::open_locked(name, mode, mask, o, writer ? LOCK_EX : LOCK_SH).release(),
            detail::shared_closer{});
    }
    map(const map &) = delete;
    map &operator=(const map &) = delete;
    map(map &&) noexcept = default;
    map &operator=(map &&) noexcept = default;

    // The key's value (the first one in a map with duplicates), or nullopt.
    [[nodiscard]] std::optional<std::string_view> get(std::string_view key) {
        qldb_datum k = detail::datum(key), v{};
        int st = open_handle()->get(h_.get(), &k, &v, 0);
        if (st == QLDB_ST_NOT_FOUND) return std::nullopt;
        if (st != 0) detail::fail(st, "reading a record");
        return detail::view(v);
    }

    // Stores the pair, replacing an existing value.
    void put(std::string_view key, std::string_view value) { store(key, value, 0); }

    // Stores the pair unless the key is there; false when it was.
    bool insert(std::string_view key, std::string_view value) {
        return store(key, value, QLDB_NO_OVERWRITE) == 0;
    }

    // Removes the key's record(s); false when there was none.
    bool erase(std::string_view key) {
        qldb_datum k = detail::datum(key);
        int st = open_handle()->del(h_.get(), &k, 0);
        if (st == QLDB_ST_NOT_FOUND) return false;
        if (st != 0) detail::fail(st, "removing a record");
        return true;
    }

    // Writes cached changes to the file.
    void sync() {
        int st = open_handle()->sync(h_.get(), 0);
        if (st != 0) detail::fail(st, "writing the map out");
    }

    // Every record. On a temporary map (qldb::map(...).begin()) these do not
    // compile: the records would point into a map gone at the end of the
    // statement. A range-for over a temporary map is fine; the map lives
    // to the end of the loop.
    [[nodiscard]] iterator begin() & { return iterator(open_handle(), QLDB_CURSOR_FIRST, {}); }
    iterator begin() && = delete;
    [[nodiscard]] std::default_sentinel_t end() const noexcept { return {}; }
    [[nodiscard]] range from(std::string_view key) & { return range(open_handle(), key); }
    range from(std::string_view key) && = delete;

    // Closes now, reporting what the destructor would swallow. Refused
    // while an iteration is still open: its cursor needs the handle.
    void close() {
        if (!h_) return;
        if (h_.use_count() > 1)
            throw error(QLDB_ST_BAD_ARGUMENT, "closing the map: an iteration still reads it");
        // The only owner left: take the handle back without closing it there.
        std::get_deleter<detail::shared_closer>(h_)->keep = true;
        qldb_handle *h = h_.get();
        h_.reset();
        int st = h->close(h);
        qldb_free_database(h);
        if (st != 0) detail::fail(st, "closing the map");
    }

    [[nodiscard]] bool is_open() const noexcept { return h_ != nullptr; }
    // The C handle, for calls this class does not wrap; still owned here.
    [[nodiscard]] qldb_handle *native() const noexcept { return h_.get(); }

  private:
    const detail::shared_handle &open_handle() const {
        if (!h_) throw error(QLDB_ST_BAD_ARGUMENT, "the map is closed");
        return h_;
    }

    int store(std::string_view key, std::string_view value, uint32_t flags) {
        qldb_datum k = detail::datum(key), v = detail::datum(value);
        int st = open_handle()->put(h_.get(), &k, &v, flags);
        if (st != 0 && !(st == QLDB_ST_KEY_EXISTS && flags == QLDB_NO_OVERWRITE))
            detail::fail(st, "storing a record");
        return st;
    }

    detail::shared_handle h_;
};

// A map for a program that runs for long and looks keys up now and then (a
// filter serving many messages). It holds no lock between lookups, so a
// writer never waits longer than one lookup: each get() takes a shared lock
// around its read. A map file changed since it was opened (rebuilt and
// renamed over the name, or changed in place) is opened afresh first, so a
// new list is in force at the next lookup; a file gone from the name leaves
// the last list in force. Lookups of all threads go through one mutex of the
// reader's own: one reader may be shared by every connection.
class reader {
  public:
    // Opens map `name` for reading now (type, safety, user and params of o
    // apply; create and truncate do not). Throws qldb::error.
    explicit reader(std::string name, open_options o = {}) : name_(std::move(name)), o_(std::move(o)) {
        char file[QLDB_NAME_BUF];
        int st = qldb_add_extension(file, sizeof file, name_.c_str(), "db");
        if (st != 0) detail::fail_open(st, "opening map " + name_);
        file_ = file;
        std::lock_guard<std::mutex> g(lock_);
        reopen();
    }

    // A copy of the key's value (the first one in a map with duplicates), or
    // nullopt. Throws qldb::error when the map cannot be opened or read; the
    // next call tries again.
    [[nodiscard]] std::optional<std::string> get(std::string_view key) {
        std::lock_guard<std::mutex> g(lock_);
        // A change seen only once the shared lock is granted means a writer
        // finished meanwhile and the open handle's cache is stale.
        constexpr int kAttempts = 3;
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            if (!h_ || changed()) reopen();
            int st = qldb_lock_map(h_.get(), LOCK_SH);
            if (st != 0) detail::fail(st, "locking map " + name_);
            struct unlock {
                qldb_handle *h;
                ~unlock() { (void)qldb_unlock_map(h); }
            } locked{h_.get()};
            if (changed()) continue;
            qldb_datum k = detail::datum(key), v{};
            st = h_->get(h_.get(), &k, &v, 0);
            if (st == QLDB_ST_NOT_FOUND) return std::nullopt;
            if (st != 0) detail::fail(st, "reading map " + name_);
            return std::string(detail::view(v));
        }
        throw error(QL_SAFE_E_CHANGED, "reading map " + name_ + ": it changed under every attempt");
    }

    [[nodiscard]] const std::string &name() const noexcept { return name_; }

  private:
    static bool same_file(const struct stat &a, const struct stat &b) noexcept {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
               a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
               a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
    }

    bool changed() const noexcept {
        struct stat now {};
        if (stat(file_.c_str(), &now) != 0) return false;  // gone: the last list stays in force
        return !same_file(now, opened_);
    }

    // Opens afresh under a shared lock, notes the file as it was while the
    // handle read it, and lets the lock go.
    void reopen() {
        h_.reset();
        detail::handle_ptr h = detail::open_locked(name_, O_RDONLY, S_IRUSR, o_, LOCK_SH);
        int fd = -1;
        int st = h->fd(h.get(), &fd);
        if (st == 0 && fstat(fd, &opened_) != 0) st = errno;
        if (st == 0) st = qldb_unlock_map(h.get());
        if (st != 0) detail::fail(st, "opening map " + name_);
        h_ = std::move(h);
    }

    std::string name_, file_;
    open_options o_;
    std::mutex lock_;
    detail::handle_ptr h_;
    struct stat opened_ {};
};

}  // namespace qldb

#endif
#endif
