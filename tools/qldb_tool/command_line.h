// qldb-tool's command line: the usage text, and the options and operands of
// each command, checked before anything is opened.
#ifndef TOOLS_QLDB_TOOL_COMMAND_LINE_H
#define TOOLS_QLDB_TOOL_COMMAND_LINE_H

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lock_wait.h"

namespace qldb_tool {

// What a command was asked to do.
struct Options {
    bool append = false;         // -a
    bool keep_case = false;      // -f
    const char *type = nullptr;  // -t: "hash", "btree", or null when not given
    LockWait wait;               // -w SECONDS
    std::vector<std::string> operands;
};

// A command's row: its name, the option letters it takes ("t:" and "w:"
// take a value), the names of its operands in order, and its usage line.
struct CommandSpec {
    std::string_view name;
    std::string_view letters;
    std::span<const char *const> operands;
    const char *synopsis;
};

// Reads args (the words after the command's name) into out. Options come
// first, up to the first operand or "--". Returns the line that names a
// mistake ("make: unknown option \"-x\""), or nothing.
[[nodiscard]] std::optional<std::string> parse_options(const CommandSpec &spec,
                                                       std::span<const std::string_view> args, Options &out);

}  // namespace qldb_tool

#endif
