// The conversation script: one command or expectation a line.
#ifndef TOOLS_DRIVE_SCRIPT_H
#define TOOLS_DRIVE_SCRIPT_H

#include <cstdint>
#include <istream>
#include <string>
#include <variant>
#include <vector>

#include "pattern.h"

namespace drive {

// One frame to send to the filter.
struct Command {
    int line = 0;
    std::string shown;  // the script line, as the transcript prints it
    char letter = 0;
    std::string payload;
    // The protocol flag with which a filter declares that it leaves this
    // step unanswered; 0 when no flag does.
    uint32_t no_reply_bit = 0;
    // False for commands a filter never answers (macros, abort, quit).
    bool answered = true;
};

enum class ExpectKind { reply, event, closed };

// A check on what the filter sent back for the latest command.
struct Expectation {
    int line = 0;
    std::string shown;
    bool negated = false;
    ExpectKind kind = ExpectKind::reply;
    std::string word;    // reply name ("accept", "none") or event name ("header-added")
    Pattern subject;     // header name or address; empty matches anything
    Pattern pattern;     // value, text, arguments or body; empty matches anything
    size_t command = 0;  // index in Script::steps of the command it looks at
};

using Step = std::variant<Command, Expectation>;

struct Script {
    std::vector<Step> steps;
    size_t expectations = 0;
};

// What --help says about scripts: every command and expectation, and the
// rules of patterns.
std::string script_help();

// Reads a whole script. name labels error messages ("NAME:LINE: ..."); files
// named by "body @FILE" are looked up relative to base_dir (empty: the
// working directory). False with a message in err at the first bad line.
[[nodiscard]] bool parse_script(std::istream &in, const std::string &name, const std::string &base_dir,
                                Script &out, std::string &err);

}  // namespace drive

#endif
