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
// Views. The string_views that get() and an iteration yield point into the
// map layer's memory: valid only until the next call on the same map (or the
// next step of the iteration). Copy what you keep.
//
// Errors. Both C++ headers of this toolkit report failures by throwing: here
// qldb::error, in <vantle/filter.hpp> vantle::error. Each carries a status
// (here the map layer's int status, as in qldb.h) and a text saying what
// failed and why. A key that is not there is no error: get() returns
// std::nullopt and erase() false.
#ifndef QLDB_MAP_HPP
#define QLDB_MAP_HPP

#include <fcntl.h>
#include <qldb/qldb.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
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
    iterator(qldb_handle *h, uint32_t position, std::string_view from) {
        qldb_cursor *c = nullptr;
        int st = h->cursor(h, &c, 0);
        if (st != 0) detail::fail(st, "opening a cursor");
        cursor_.reset(c);
        key_ = detail::datum(from);
        step(position);
    }

    void step(uint32_t position) {
        qldb_datum value{};
        int st = cursor_->get(cursor_.get(), &key_, &value, position);
        if (st == QLDB_ST_END_OF_DATA) {
            cursor_.reset();
            return;
        }
        if (st != 0) {
            cursor_.reset();
            detail::fail(st, "reading the next record");
        }
        rec_ = {detail::view(key_), detail::view(value)};
    }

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
    iterator begin() const;
    std::default_sentinel_t end() const noexcept { return {}; }

  private:
    friend class map;
    range(qldb_handle *h, std::string_view from) : h_(h), from_(from) {}
    qldb_handle *h_;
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
        qldb_user_ident who{};
        if (o.user) {
            who = *o.user;
        } else {
            who.uid = getuid();
            who.gid = getgid();
        }
        std::optional<qldb_open_params> params = o.params;
        // The lock is taken before Berkeley DB reads the file and held to the
        // close: a writer never works from a view another writer has changed.
        int st = qldb_open_locked(&h_, name.c_str(), mode, mask, o.safety, o.type.c_str(), &who,
                                  params ? &*params : nullptr, writer ? LOCK_EX : LOCK_SH);
        if (st != 0) detail::fail_open(st, "opening map " + name);
    }
    ~map() { release(); }
    map(const map &) = delete;
    map &operator=(const map &) = delete;
    map(map &&other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
    map &operator=(map &&other) noexcept {
        if (this != &other) {
            release();
            h_ = std::exchange(other.h_, nullptr);
        }
        return *this;
    }

    // The key's value (the first one in a map with duplicates), or nullopt.
    [[nodiscard]] std::optional<std::string_view> get(std::string_view key) {
        qldb_datum k = detail::datum(key), v{};
        int st = open_handle()->get(h_, &k, &v, 0);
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
        int st = open_handle()->del(h_, &k, 0);
        if (st == QLDB_ST_NOT_FOUND) return false;
        if (st != 0) detail::fail(st, "removing a record");
        return true;
    }

    // Writes cached changes to the file.
    void sync() {
        int st = open_handle()->sync(h_, 0);
        if (st != 0) detail::fail(st, "writing the map out");
    }

    // Every record. An iteration must end before the map is closed.
    [[nodiscard]] iterator begin() { return iterator(open_handle(), QLDB_CURSOR_FIRST, {}); }
    [[nodiscard]] std::default_sentinel_t end() const noexcept { return {}; }
    [[nodiscard]] range from(std::string_view key) { return range(open_handle(), key); }

    // Closes now, reporting what the destructor would swallow.
    void close() {
        qldb_handle *h = std::exchange(h_, nullptr);
        if (h == nullptr) return;
        int st = h->close(h);
        qldb_free_database(h);
        if (st != 0) detail::fail(st, "closing the map");
    }

    [[nodiscard]] bool is_open() const noexcept { return h_ != nullptr; }
    // The C handle, for calls this class does not wrap; still owned here.
    [[nodiscard]] qldb_handle *native() const noexcept { return h_; }

  private:
    qldb_handle *open_handle() const {
        if (h_ == nullptr) throw error(QLDB_ST_BAD_ARGUMENT, "the map is closed");
        return h_;
    }

    int store(std::string_view key, std::string_view value, uint32_t flags) {
        qldb_datum k = detail::datum(key), v = detail::datum(value);
        int st = open_handle()->put(h_, &k, &v, flags);
        if (st != 0 && !(st == QLDB_ST_KEY_EXISTS && flags == QLDB_NO_OVERWRITE))
            detail::fail(st, "storing a record");
        return st;
    }

    void release() noexcept {
        if (h_ == nullptr) return;
        (void)h_->close(h_);
        qldb_free_database(h_);
        h_ = nullptr;
    }

    qldb_handle *h_ = nullptr;
};

inline iterator range::begin() const {
    return iterator(h_, QLDB_CURSOR_RANGE, from_);
}

}  // namespace qldb

#endif
