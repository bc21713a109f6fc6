/*
 * Splits a stream into key/value records in one pass, noting a malformed line as an error and
 * going on, so later lines are still checked. Keys and values are copied out because the next read
 * reuses the buffer.
 */
#include "map_input.h"

#include <string_view>

#include <ql_internal/owners.h>

namespace qldb_tool {

namespace {

constexpr std::string_view kBlank = " \t";

// getline's buffer, which getline grows with realloc: owned in between.
struct LineBuffer {
    ql::MallocPtr<char> data;
    size_t cap = 0;

    ssize_t read(std::FILE *in) {
        // getline may move the block, so ownership is given up first and whatever pointer it
        // leaves is taken back, even at end of file.
        char *raw = data.release();
        const ssize_t n = getline(&raw, &cap, in);
        data.reset(raw);
        return n;
    }
};

}  // namespace

Input read_records(std::FILE *in) {
    Input out;
    LineBuffer buf;
    int line = 0;
    for (;;) {
        ssize_t n = buf.read(in);
        if (n < 0) break;
        ++line;
        std::string_view text(buf.data.get(), static_cast<size_t>(n));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' ||
                                 kBlank.find(text.back()) != std::string_view::npos))
            text.remove_suffix(1);
        auto start = text.find_first_not_of(kBlank);
        if (start == std::string_view::npos || text[start] == '#') continue;
        text.remove_prefix(start);
        auto here = [&](const char *what) { return "line " + std::to_string(line) + ": " + what; };
        if (text.find('\0') != std::string_view::npos) {
            out.errors.push_back(here("NUL byte in line"));
            continue;
        }
        auto key_end = text.find_first_of(kBlank);
        if (key_end == std::string_view::npos) {
            out.errors.push_back(here("key without value"));
            continue;
        }
        Record r;
        r.line = line;
        r.key.assign(text.substr(0, key_end));
        // Trailing blanks are already gone, so a non-blank must follow key_end: "a  b c" has
        // key_end 1 and its value "b c" starts at 3.
        r.value.assign(text.substr(text.find_first_not_of(kBlank, key_end)));
        out.bytes += r.key.size() + r.value.size();
        out.records.push_back(std::move(r));
    }
    // The loop ends alike at end of file and on a failed read.
    if (std::ferror(in)) out.errors.push_back("read error after line " + std::to_string(line));
    return out;
}

}  // namespace qldb_tool
