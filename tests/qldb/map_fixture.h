// Shared pieces of the map layer tests: a private scratch directory, handles
// that close themselves, and datums built from strings.
#ifndef TESTS_QLDB_MAP_FIXTURE_H
#define TESTS_QLDB_MAP_FIXTURE_H

#include <fcntl.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <ql/ql.h>
#include <qldb/qldb.h>

namespace qldb_test {

// A directory of its own (mode 0700) for each test, removed with everything
// in it at the end.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::string &path() const { return path_; }
    // The map name (no extension) and the file of a map called `name`.
    std::string map(std::string_view name) const { return path_ + "/" + std::string(name); }
    std::string file(std::string_view name) const { return map(name) + ".db"; }
    // Names of the entries in the directory, sorted.
    std::vector<std::string> entries() const;

  private:
    std::string path_;
};

// The identity of the running process.
qldb_user_ident current_user();

// Closes (when still open) and frees a handle.
struct CloseMap {
    void operator()(qldb_handle *h) const;
};
using Map = std::unique_ptr<qldb_handle, CloseMap>;

struct CloseCursor {
    void operator()(qldb_cursor *c) const { c->close(c); }
};
using Cursor = std::unique_ptr<qldb_cursor, CloseCursor>;

// qldb_open_database with the current user; *status receives the result.
Map open_map(const std::string &name, int mode, const char *type = "hash", int *status = nullptr,
             uint64_t sff = QL_SAFE_CREATE, qldb_open_params *params = nullptr);

// A datum over the bytes of s (which must outlive it).
inline qldb_datum datum(std::string_view s) {
    return qldb_datum{const_cast<char *>(s.data()), s.size()};
}
inline std::string text(const qldb_datum &d) {
    return d.data == nullptr ? std::string() : std::string(static_cast<const char *>(d.data), d.size);
}

using Records = std::vector<std::pair<std::string, std::string>>;

// Stores every pair; returns the first non-zero status or 0.
int put_all(qldb_handle *h, const Records &records);
// Walks the whole map with a cursor: first, then next until 318. *end
// receives the status that ended the walk.
Records walk(qldb_handle *h, int *end = nullptr);
// The records in key order (hash walks come in the map's own order).
Records sorted(Records records);
// The value stored under key, or the status as text when the fetch fails.
std::string fetch(qldb_handle *h, std::string_view key);

// Number of descriptors the process has open.
int open_descriptors();

}  // namespace qldb_test

#endif
