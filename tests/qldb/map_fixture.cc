/*
 * Gives the map tests a temporary directory, self-closing map handles and plain string records in
 * place of raw datums. A test makes a ScratchDir, opens a map under its path, fills it with
 * put_all and reads it back with walk or fetch. Failures come back as status values, except in
 * ScratchDir, which throws.
 */
#include "map_fixture.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace qldb_test {

ScratchDir::ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qldb-XXXXXX").string();
    // mkdtemp overwrites the X's in pattern itself, so path_ can be set only after it succeeds.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> ScratchDir::entries() const {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(path_)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

qldb_user_ident current_user() {
    qldb_user_ident who{};
    who.uid = geteuid();
    who.gid = getegid();
    std::snprintf(who.user_name, sizeof who.user_name, "%s", "qldb-test");
    return who;
}

void CloseMap::operator()(qldb_handle *h) const {
    // A handle with no backend skips close but is still freed.
    if (h->backend != nullptr) h->close(h);
    qldb_free_database(h);
}

Map open_map(const std::string &name, int mode, const char *type, int *status, uint64_t sff,
             qldb_open_params *params) {
    qldb_user_ident who = current_user();
    qldb_handle *h = nullptr;
    // File permissions follow the mode: O_RDONLY gives 0400, while O_RDWR gives 0600.
    int st = qldb_open_database(&h, name.c_str(), mode, S_IRUSR | (mode == O_RDONLY ? 0 : S_IWUSR), sff, type,
                                &who, params);
    if (status != nullptr) *status = st;
    return Map(st == QLDB_ST_OK ? h : nullptr);
}

int put_all(qldb_handle *h, const Records &records) {
    for (const auto &[key, value] : records) {
        qldb_datum k = datum(key);
        qldb_datum v = datum(value);
        if (int st = h->put(h, &k, &v, 0); st != 0) return st;
    }
    return 0;
}

Records walk(qldb_handle *h, int *end) {
    Records out;
    qldb_cursor *raw = nullptr;
    int st = h->cursor(h, &raw, 0);
    if (st == 0) {
        // The cursor's scope ends before the return, so it closes while h is still open. If no
        // cursor could be had, out stays empty and *end gets that status.
        Cursor c(raw);
        qldb_datum k{}, v{};
        for (st = c->get(c.get(), &k, &v, QLDB_CURSOR_FIRST); st == 0;
             st = c->get(c.get(), &k, &v, QLDB_CURSOR_NEXT)) {
            out.emplace_back(text(k), text(v));
        }
    }
    if (end != nullptr) *end = st;
    return out;
}

Records sorted(Records records) {
    // Pairs compare by key, then value, so records sharing a key also get a fixed order.
    std::sort(records.begin(), records.end());
    return records;
}

std::string fetch(qldb_handle *h, std::string_view key) {
    qldb_datum k = datum(key);
    qldb_datum v{};
    int st = h->get(h, &k, &v, 0);
    // A get returning 5 yields "status 5", so a failed comparison shows the cause.
    return st == 0 ? text(v) : "status " + std::to_string(st);
}

int open_descriptors() {
    int n = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (readdir(dir) != nullptr) ++n;
    closedir(dir);
    return n;  // the directory's own descriptor, "." and ".." are counted every time
}

}  // namespace qldb_test
