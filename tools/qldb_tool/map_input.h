// The "key value" lines that qldb-tool make stores.
#ifndef TOOLS_QLDB_TOOL_MAP_INPUT_H
#define TOOLS_QLDB_TOOL_MAP_INPUT_H

#include <cstdio>
#include <string>
#include <vector>

namespace qldb_tool {

struct Record {
    int line = 0;
    std::string key;
    std::string value;
};

struct Input {
    std::vector<Record> records;
    std::vector<std::string> errors;  // "line N: ...", in input order
    size_t bytes = 0;                 // keys and values together
};

// Reads every line: the key is the first word, the value the rest of the
// line after the blanks that follow it (trailing blanks and a CR dropped).
// Blank lines and lines whose first non-blank is '#' are skipped.
Input read_records(std::FILE *in);

}  // namespace qldb_tool

#endif
