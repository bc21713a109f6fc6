/*
 * Checks one subcommand's arguments against its CommandSpec and stores them in Options, returning
 * the text of the first mistake or nothing on success. parse_options reads options first, sending
 * plain flags to set_flag and valued ones to set_value, then matches the remaining arguments to
 * the operand names. out is filled along the way, so it may be partly set after a mistake.
 */
#include "command_line.h"

#include <charconv>

namespace qldb_tool {

namespace {

// A year: longer than anyone waits for a map, short enough for any clock.
constexpr long kLongestWait = 366L * 24 * 60 * 60;

std::string quoted(std::string_view s) {
    std::string q = "\"";
    q += s;
    q += '"';
    return q;
}

// Stores the value of option `letter`; the mistake's text, or nothing.
std::optional<std::string> set_value(char letter, std::string_view value, Options &out) {
    if (letter == 't') {
        if (value == "hash" || value == "btree") {
            out.type = value == "hash" ? "hash" : "btree";
            return std::nullopt;
        }
        return "-t takes hash or btree, not " + quoted(value);
    }
    // Every letter but t is read as seconds, so another valued option needs its own branch above.
    long seconds = -1;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // from_chars stops at the first non-digit, so "5s" is caught by comparing end.
    if (ec != std::errc() || end != value.data() + value.size() || value.empty() || seconds < 0 ||
        seconds > kLongestWait)
        return "-w takes a number of seconds from 0 to " + std::to_string(kLongestWait) + ", not " +
               quoted(value);
    out.wait.bound = seconds;
    return std::nullopt;
}

void set_flag(char letter, Options &out) {
    if (letter == 'a') out.append = true;
    if (letter == 'f') out.keep_case = true;
}

}  // namespace

std::optional<std::string> parse_options(const CommandSpec &spec, std::span<const std::string_view> args,
                                         Options &out) {
    const std::string prefix = std::string(spec.name) + ": ";
    size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--") {
            ++i;
            break;
        }
        // A lone "-" or the first plain word ends the options; a later "-a" is then an operand.
        if (arg.size() < 2 || arg[0] != '-') break;
        const size_t at = arg.size() == 2 ? spec.letters.find(arg[1]) : std::string_view::npos;
        if (at == std::string_view::npos || arg[1] == ':') return prefix + "unknown option " + quoted(arg);
        // A colon marks the letter before it as taking a value: in "at:", a is a flag and t is
        // not.
        const bool takes_value = at + 1 < spec.letters.size() && spec.letters[at + 1] == ':';
        if (!takes_value) {
            set_flag(arg[1], out);
            continue;
        }
        if (i + 1 == args.size()) return prefix + std::string(arg) + " needs a value";
        if (auto mistake = set_value(arg[1], args[++i], out)) return prefix + *mistake;
    }
    for (; i < args.size(); ++i) {
        if (out.operands.size() == spec.operands.size())
            return prefix + "unexpected argument " + quoted(args[i]);
        out.operands.emplace_back(args[i]);
    }
    // The count of operands found is also the index of the first missing name.
    if (out.operands.size() < spec.operands.size())
        return prefix + "no " + spec.operands[out.operands.size()] + " given";
    return std::nullopt;
}

}  // namespace qldb_tool
