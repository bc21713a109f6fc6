/*
 * Turns script text into a list of steps: a line becomes either a command, encoded at once into a
 * frame payload, or an expectation tied by index to an earlier command. parse_script cuts off the
 * keyword, then hands the rest to parse_expect or to the builder found in kCommands, which fills
 * the payload of the Command being made. A builder or parse_expect that fails returns false with a
 * short reason, and parse_script puts the script name and line number in front. The first failure
 * ends the parse, with the steps read so far left in out. script_help prints from the same table,
 * so a new row appears in both places.
 */
#include "script.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string_view>

#include "events.h"
#include "wire.h"

namespace drive {

namespace {

namespace cmd = vwire::cmd;
namespace flag = vwire::flag;

constexpr std::string_view kBlank = " \t";

// Returns a view into the caller's characters, or an empty view when s holds only blanks.
// Characters other than space and tab count as text.
std::string_view trim(std::string_view s) {
    auto b = s.find_first_not_of(kBlank);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(kBlank);
    return s.substr(b, e - b + 1);
}

// Splits off the first blank-separated word.
std::string_view next_word(std::string_view &rest) {
    // rest comes out trimmed at both ends, so callers can test rest.empty() for nothing more to
    // read. From " not reply x " the word is "not" and rest is "reply x"; when one word is left,
    // end is npos, substr takes it whole and rest becomes empty.
    rest = trim(rest);
    auto end = rest.find_first_of(kBlank);
    std::string_view word = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : trim(rest.substr(end));
    return word;
}

// Blank-separated words; "double quotes" group a word that holds blanks,
// and inside them \" and \\ stand for the character itself.
bool split_words(std::string_view text, std::vector<std::string> &words, std::string &err) {
    size_t i = 0;
    while (true) {
        while (i < text.size() && kBlank.find(text[i]) != std::string_view::npos) ++i;
        if (i == text.size()) return true;
        // Quotes switch grouping on and off within a word instead of bounding it: a"b c"d is the
        // single word ab cd, and "" alone yields an empty word.
        std::string word;
        bool quoted = false;
        for (; i < text.size(); ++i) {
            char c = text[i];
            // A backslash outside quotes, or before some other character inside them, stays in the
            // word as written.
            if (quoted && c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
                word.push_back(text[++i]);
            } else if (c == '"') {
                quoted = !quoted;
            } else if (!quoted && kBlank.find(c) != std::string_view::npos) {
                break;
            } else {
                word.push_back(c);
            }
        }
        if (quoted) {
            err = "unterminated quote";
            return false;
        }
        words.push_back(std::move(word));
    }
}

bool parse_u32(std::string_view text, uint32_t &out) {
    std::string s(text);
    // strtoull accepts a minus sign and wraps, so -18446744073709551615 would arrive as 1. Empty
    // text would pass as 0, since the end pointer would already stand on the terminator.
    if (s.empty() || s.front() == '-') return false;
    // strtoull leaves errno alone on success, so a value left by an earlier call would look like
    // an overflow here.
    errno = 0;
    char *end = nullptr;
    // Base 0 lets the prefix choose the base: 0x1ff is 511 and 010 is 8. out is written only when
    // the whole text is a number that fits in 32 bits.
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > 0xffffffffULL) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// The NUL marks where one string ends and the next begins. parse_script refuses lines that hold a
// NUL, so s brings none of its own.
void append_string(std::string &payload, std::string_view s) {
    payload.append(s);
    payload.push_back('\0');
}

// What a command builder sees of its line.
struct Args {
    // Both views point into parse_script's line buffer, which the next getline overwrites, so a
    // builder must copy what it keeps.
    std::string_view rest;        // the line after the keyword, trimmed
    std::string_view raw;         // the line after the keyword and one blank
    const std::string &base_dir;  // where "body @FILE" looks
    Command &cmd;
};

using Builder = bool (*)(Args &, std::string &err);

bool no_arguments(Args &a, std::string &err) {
    if (a.rest.empty()) return true;
    err = "takes no arguments";
    return false;
}

bool build_negotiate(Args &a, std::string &err) {
    struct Field {
        std::string_view key;
        uint32_t value;
    };
    // The table holds the defaults and the payload order. Words may come in any order and a
    // repeated key keeps its last value, but all three numbers are sent, as version, actions,
    // flags: "negotiate flags=0" changes only the third.
    Field fields[] = {{"version", vwire::kVersion},
                      {"actions", vwire::action::offer_all},
                      {"flags", vwire::flag::offer_all}};
    std::vector<std::string> words;
    if (!split_words(a.rest, words, err)) return false;
    for (const auto &w : words) {
        auto eq = w.find('=');
        Field *f = nullptr;
        for (auto &candidate : fields)
            if (eq != std::string::npos && candidate.key == std::string_view(w).substr(0, eq)) f = &candidate;
        if (!f) {
            err = "expected version=N, actions=N or flags=N, not \"" + w + "\"";
            return false;
        }
        if (!parse_u32(std::string_view(w).substr(eq + 1), f->value)) {
            err = "not a 32-bit number: \"" + w + "\"";
            return false;
        }
    }
    for (const auto &f : fields) a.cmd.payload += be32(f.value);
    return true;
}

struct Stage {
    std::string_view name;
    char letter;
};
// Stage names follow the script's command keywords; the letter is that of the command the macros
// belong to.
constexpr Stage kStages[] = {{"connect", cmd::connect}, {"helo", cmd::helo}, {"mail", cmd::sender},
                             {"rcpt", cmd::rcpt},       {"data", cmd::data}, {"eoh", cmd::eoh},
                             {"eom", cmd::eom}};

bool build_macro(Args &a, std::string &err) {
    std::string_view rest = a.rest;
    std::string_view stage = next_word(rest);
    const Stage *found = nullptr;
    for (const auto &s : kStages)
        if (s.name == stage) found = &s;
    if (!found) {
        err = "macro stage must be connect, helo, mail, rcpt, data, eoh or eom";
        return false;
    }
    std::vector<std::string> words;
    if (!split_words(rest, words, err)) return false;
    if (words.empty()) {
        err = "macro needs at least one NAME=VALUE";
        return false;
    }
    // The payload is the stage letter, then alternating names and values, each ended by a NUL:
    // "macro helo a=1 b=2" gives the helo letter, then a, 1, b, 2.
    a.cmd.payload.push_back(found->letter);
    for (const auto &w : words) {
        // Only the first '=' separates, so x=a=b sets x to a=b. An empty value is allowed and goes
        // out as an empty string; an empty name is not.
        auto eq = w.find('=');
        if (eq == std::string::npos || eq == 0) {
            err = "expected NAME=VALUE, not \"" + w + "\"";
            return false;
        }
        append_string(a.cmd.payload, std::string_view(w).substr(0, eq));
        append_string(a.cmd.payload, std::string_view(w).substr(eq + 1));
    }
    return true;
}

bool build_connect(Args &a, std::string &err) {
    std::vector<std::string> w;
    if (!split_words(a.rest, w, err)) return false;
    // The family word and the byte the mail server sends for it.
    struct family_byte {
        std::string_view word;
        char byte;
    };
    constexpr family_byte kFamilies[] = {{"inet", '4'}, {"inet6", '6'}, {"unix", 'L'}, {"unknown", 'U'}};
    // A host alone counts as family unknown, and so does an entirely empty line, which the
    // w.empty() test below then catches.
    std::string family = w.size() > 1 ? w[1] : "unknown";
    // Zero means no match; it works because no row of kFamilies uses it as its byte.
    char byte = 0;
    for (const auto &f : kFamilies)
        if (f.word == family) byte = f.byte;
    if (byte == 0) {
        err = "family must be inet, inet6, unix or unknown";
        return false;
    }
    // The counts include the host and family words: inet and inet6 need an address and may add a
    // port, unix takes exactly a path, and unknown takes nothing further.
    bool fits = byte == '4' || byte == '6' ? w.size() == 3 || w.size() == 4
                : byte == 'L'              ? w.size() == 3
                                           : w.size() <= 2;
    if (w.empty() || !fits) {
        err =
            "expected: connect HOST inet ADDRESS [PORT] | connect HOST inet6 ADDRESS [PORT] | connect HOST "
            "unix "
            "PATH | connect HOST [unknown]";
        return false;
    }
    append_string(a.cmd.payload, w[0]);
    // An unknown family ends the payload at its byte, with neither port nor address after it.
    if (family == "unknown") {
        a.cmd.payload.push_back('U');
        return true;
    }
    // The port stays 0 when it is left out and for a unix path, because the two port bytes are
    // sent for these families regardless.
    uint32_t port = 0;
    if (w.size() == 4 && (!parse_u32(w[3], port) || port > 65535)) {
        err = "port must be 0..65535";
        return false;
    }
    a.cmd.payload.push_back(byte);
    // High byte first: port 8025 is 0x1f59 and goes out as 0x1f, 0x59.
    a.cmd.payload.push_back(static_cast<char>(port >> 8));
    a.cmd.payload.push_back(static_cast<char>(port & 0xff));
    append_string(a.cmd.payload, w[2]);
    return true;
}

// The argument is sent as one string without splitting, so inner blanks and quote characters reach
// the filter as typed.
bool build_text(Args &a, std::string &err) {
    if (a.rest.empty()) {
        err = "needs an argument";
        return false;
    }
    append_string(a.cmd.payload, a.rest);
    return true;
}

// Each word becomes its own NUL-ended string, so "mail <x> SIZE=10" sends "<x>" and "SIZE=10".
// Angle brackets are neither required nor added.
bool build_envelope(Args &a, std::string &err) {
    std::vector<std::string> words;
    if (!split_words(a.rest, words, err)) return false;
    if (words.empty()) {
        err = "needs an address";
        return false;
    }
    for (const auto &w : words) append_string(a.cmd.payload, w);
    return true;
}

bool build_header(Args &a, std::string &err) {
    // The first colon divides the line, so "header Subject: Re: hi" has the value "Re: hi". The
    // value may be empty. Blanks around both parts are dropped.
    auto colon = a.rest.find(':');
    std::string_view name =
        colon == std::string_view::npos ? std::string_view{} : trim(a.rest.substr(0, colon));
    if (name.empty()) {
        err = "expected: header NAME: VALUE";
        return false;
    }
    append_string(a.cmd.payload, name);
    append_string(a.cmd.payload, trim(a.rest.substr(colon + 1)));
    return true;
}

bool build_body(Args &a, std::string &err) {
    // Works from raw, not rest, so that leading and trailing blanks survive. An '@' is special
    // only directly after the single separating blank; with two blanks before it, the line is
    // plain text.
    std::string_view text = a.raw;
    if (text.starts_with("@@")) {
        // A doubled '@' escapes the file form: one is dropped, so "@@home" is sent as "@home".
        text.remove_prefix(1);
    } else if (text.starts_with('@')) {
        std::string path(trim(text.substr(1)));
        if (path.empty()) {
            err = "expected: body @FILE";
            return false;
        }
        if (path.front() != '/' && !a.base_dir.empty()) path = a.base_dir + "/" + path;
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            err = "cannot read " + path;
            return false;
        }
        // The bytes go in unchanged, with no CR LF added, unlike the text form below.
        a.cmd.payload.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        if (file.bad()) {
            err = "cannot read " + path;
            return false;
        }
        if (a.cmd.payload.empty()) {
            err = path + " is empty, and a body chunk cannot be";
            return false;
        }
        // The transcript shows the script line, which names the file but not its contents, so the
        // size is added to it.
        a.cmd.shown += " (" + std::to_string(a.cmd.payload.size()) + " bytes)";
        return true;
    }
    // A body line is sent as one line of the message, with its CR LF.
    a.cmd.payload.assign(text);
    // A bare "body" therefore sends an empty message line, two bytes long, and the text form
    // cannot produce an empty payload.
    a.cmd.payload += "\r\n";
    return true;
}

// One row ties a keyword to its wire letter, its reply behaviour, the function that encodes its
// arguments and its help text. parse_script copies the first three of these facts into the Command
// before calling build.
struct CommandSpec {
    std::string_view keyword;
    char letter;
    uint32_t no_reply_bit;
    bool answered;
    Builder build;
    std::string_view usage;  // the line as --help shows it
};

constexpr CommandSpec kCommands[] = {
    {"negotiate", cmd::optneg, 0, true, build_negotiate,
     "negotiate [version=6] [actions=0x1ff] [flags=0x1fffff]   the option offer"},
    {"macro", cmd::macro, 0, false, build_macro,
     "macro STAGE NAME=VALUE...   macros for the next command of STAGE\n"
     "                            (connect helo mail rcpt data eoh eom)"},
    {"connect", cmd::connect, flag::nr_connect, true, build_connect,
     "connect HOST inet|inet6 ADDRESS [PORT] | connect HOST unix PATH | connect HOST [unknown]"},
    {"helo", cmd::helo, flag::nr_helo, true, build_text, "helo NAME"},
    {"mail", cmd::sender, flag::nr_sender, true, build_envelope, "mail <ADDRESS> [ESMTP-ARGS...]"},
    {"rcpt", cmd::rcpt, flag::nr_rcpt, true, build_envelope, "rcpt <ADDRESS> [ESMTP-ARGS...]"},
    {"data", cmd::data, flag::nr_data, true, no_arguments, "data"},
    {"header", cmd::header, flag::nr_header, true, build_header, "header NAME: VALUE"},
    {"eoh", cmd::eoh, flag::nr_eoh, true, no_arguments, "eoh   end of headers"},
    {"body", cmd::body, flag::nr_body, true, build_body,
     "body TEXT (sent with CR LF) | body @FILE (the file's bytes, relative to the script)"},
    {"eom", cmd::eom, 0, true, no_arguments, "eom   end of message"},
    {"unknown", cmd::unknown, flag::nr_unrecognised, true, build_text,
     "unknown TEXT   an unrecognised command"},
    {"abort", cmd::abort, 0, false, no_arguments, "abort"},
    {"quit", cmd::quit, 0, false, no_arguments, "quit"},
    {"newconn", cmd::quit_newconn, 0, false, no_arguments, "newconn   quit, then a new connection"},
};

// expect [not] reply WORD [TEXT-PATTERN]
// expect [not] closed
// expect [not] EVENT [HEADER-NAME] [PATTERN]
bool parse_expect(std::string_view rest, Expectation &x, std::string &err) {
    std::string_view word = next_word(rest);
    // The prefix only sets a flag; what follows is parsed the same way with or without it.
    if (word == "not") {
        x.negated = true;
        word = next_word(rest);
    }
    if (word == "reply") {
        x.kind = ExpectKind::reply;
        x.word = std::string(next_word(rest));
        if (!is_reply_name(x.word)) {
            err =
                "expect reply needs one of continue, reject, tempfail, discard, accept, skip, options, none";
            return false;
        }
        x.pattern = Pattern::parse(rest);
        // "none" stands for the lack of a reply, so there would be no text to compare.
        if (x.word == "none" && !x.pattern.empty()) {
            err = "expect reply none takes no text";
            return false;
        }
        return true;
    }
    if (word == "closed") {
        x.kind = ExpectKind::closed;
        if (!rest.empty()) {
            err = "expect closed takes no arguments";
            return false;
        }
        return true;
    }
    const EventSpec *e = find_event(word);
    // An event marked final is refused just like an unknown word, which is why one message serves
    // both.
    if (!e || e->final) {
        err =
            "expect needs reply, closed, or a modification (header-added, header-changed, header-inserted, "
            "rcpt-added, rcpt-deleted, from-changed, body-replaced, quarantined, progress)";
        return false;
    }
    x.kind = ExpectKind::event;
    x.word = std::string(word);
    // A header event takes its first word as the name pattern and the remainder as the value
    // pattern: "Subject *hi there*" splits after Subject. A name pattern therefore cannot contain
    // a blank. For an address event the whole remainder is the subject.
    if (e->subject == Subject::header) {
        x.subject = Pattern::parse(next_word(rest));
        x.pattern = Pattern::parse(rest);
    } else if (e->subject == Subject::address) {
        x.subject = Pattern::parse(rest);
    } else {
        x.pattern = Pattern::parse(rest);
    }
    return true;
}

}  // namespace

std::string script_help() {
    std::string out = "script commands, one a line (# begins a comment):\n";
    for (const auto &c : kCommands) {
        std::string_view u = c.usage;
        // Prints each line of a multi-line usage with the same indent. The loop handles the lines
        // that end in a newline, and the append after it handles the last one.
        for (size_t nl; (nl = u.find('\n')) != std::string_view::npos; u.remove_prefix(nl + 1))
            out.append("  ").append(u.substr(0, nl)).append("\n");
        out.append("  ").append(u).append("\n");
    }
    out +=
        "expectations, about what came back for the latest command:\n"
        "  expect [not] reply continue|reject|tempfail|discard|accept|skip|options [TEXT] | expect [not] "
        "reply none\n"
        "  expect [not] header-added|header-changed|header-inserted NAME [VALUE]\n"
        "  expect [not] rcpt-added|rcpt-deleted|from-changed ADDRESS\n"
        "  expect [not] body-replaced [BODY] | quarantined [REASON] | progress | closed\n"
        "patterns (TEXT, NAME, VALUE, ADDRESS, BODY, REASON):\n"
        "  =TEXT or =\"TEXT\"  the text itself, byte for byte, case included (\\r \\n \\t \\xNN \\\\)\n"
        "  any other         a shell pattern, case ignored: * any text, ? one character,\n"
        "                    [...] one of a set, \\C the character C itself; \"...\" or '...' around it\n"
        "                    are taken off\n";
    return out;
}

bool parse_script(std::istream &in, const std::string &name, const std::string &base_dir, Script &out,
                  std::string &err) {
    out = Script{};
    std::string text;
    int line = 0;
    // An index stays valid when out.steps reallocates, which a pointer would not. It is empty
    // until a command that expectations can look at has been stored.
    std::optional<size_t> last_command;
    // Captures line by reference, so the message carries the number current at the time of the
    // call. It returns false so that callers can return its result directly.
    auto fail = [&](const std::string &why) {
        err = name + ":" + std::to_string(line) + ": " + why;
        return false;
    };
    while (std::getline(in, text)) {
        ++line;
        // getline removes only the LF, so a script with CR LF line ends would otherwise carry a CR
        // into its last argument.
        if (!text.empty() && text.back() == '\r') text.pop_back();
        // Payload strings end at a NUL, so one inside the text would split an argument in two.
        if (text.find('\0') != std::string::npos) return fail("NUL byte in line");
        std::string_view rest = trim(text);
        if (rest.empty() || rest.front() == '#') continue;
        std::string_view keyword = next_word(rest);
        // The text after the keyword and a single blank, for body lines whose
        // leading blanks are part of the message.
        std::string_view after =
            std::string_view(text).substr(static_cast<size_t>(keyword.data() - text.data()) + keyword.size());
        // Here keyword still points into text, which makes the subtraction above valid. For "body
        // hi" after is first "  hi", then " hi"; it is empty when the keyword ends the line.
        if (!after.empty()) after.remove_prefix(1);

        if (keyword == "expect") {
            if (!last_command) return fail("expect before any command");
            Expectation x;
            x.line = line;
            x.shown = std::string(trim(text));
            x.command = *last_command;
            std::string why;
            if (!parse_expect(rest, x, why)) return fail(why);
            out.steps.emplace_back(std::move(x));
            ++out.expectations;
            continue;
        }
        const CommandSpec *spec = nullptr;
        for (const auto &c : kCommands)
            if (c.keyword == keyword) spec = &c;
        if (!spec) return fail("unknown command \"" + std::string(keyword) + "\"");
        Command cmd;
        cmd.line = line;
        cmd.shown = std::string(trim(text));
        cmd.letter = spec->letter;
        cmd.no_reply_bit = spec->no_reply_bit;
        cmd.answered = spec->answered;
        // args refers to cmd, so the builder writes straight into it; cmd must not be moved into
        // out.steps until build has returned.
        Args args{rest, after, base_dir, cmd};
        std::string why;
        if (!spec->build(args, why)) return fail(std::string(keyword) + ": " + why);
        // The extra byte is the command letter. Body payloads are exempt, so one read from a file
        // can leave here larger than a single frame. cmd::body still means the namespace despite
        // the local cmd, as lookup before :: ignores variables.
        if (cmd.letter != cmd::body && cmd.payload.size() + 1 > kFrameMax) return fail("command too long");
        out.steps.emplace_back(std::move(cmd));
        // Expectations look at the latest command that has something to
        // look at; a macro line only prepares the command after it.
        if (spec->letter != 'D') last_command = out.steps.size() - 1;
    }
    // getline stops in the same way at end of file and on a read failure; only bad() tells them
    // apart.
    if (in.bad()) return fail("read error");
    return true;
}

}  // namespace drive
