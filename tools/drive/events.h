// What a filter sends back: replies that end its answer to a command, and
// the message modifications that may come before the reply to end of message.
#ifndef TOOLS_DRIVE_EVENTS_H
#define TOOLS_DRIVE_EVENTS_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wire.h"

namespace drive {

// What an event's subject is, which decides how an expectation names it.
enum class Subject { none, header, address };

struct EventSpec {
    char letter;
    std::string_view name;
    bool final;  // a reply: the filter's answer to the command is complete
    Subject subject;
};

// Reply text frames ('y') are named "reject" or "tempfail" by their first
// digit, so they have no row of their own.
inline constexpr EventSpec kEvents[] = {
    {vwire::reply::go_on, "continue", true, Subject::none},
    {vwire::reply::reject, "reject", true, Subject::none},
    {vwire::reply::tempfail, "tempfail", true, Subject::none},
    {vwire::reply::discard, "discard", true, Subject::none},
    {vwire::reply::accept, "accept", true, Subject::none},
    {vwire::reply::skip, "skip", true, Subject::none},
    {vwire::reply::options, "options", true, Subject::none},
    {vwire::reply::add_header, "header-added", false, Subject::header},
    {vwire::reply::change_header, "header-changed", false, Subject::header},
    {vwire::reply::insert_header, "header-inserted", false, Subject::header},
    {vwire::reply::add_rcpt, "rcpt-added", false, Subject::address},
    {vwire::reply::add_rcpt_par, "rcpt-added", false, Subject::address},
    {vwire::reply::del_rcpt, "rcpt-deleted", false, Subject::address},
    {vwire::reply::change_from, "from-changed", false, Subject::address},
    {vwire::reply::replace_body, "body-replaced", false, Subject::none},
    {vwire::reply::progress, "progress", false, Subject::none},
    {vwire::reply::quarantine, "quarantined", false, Subject::none},
};

// The row of an event name, or nullptr.
const EventSpec *find_event(std::string_view name);
// True for the names "expect reply" accepts.
bool is_reply_name(std::string_view name);

struct Event {
    std::string name;               // "continue", "reject", "header-added", ...
    std::string subject;            // header name or address
    std::string detail;             // header value, reply text, arguments, body, reason
    std::optional<uint32_t> index;  // header index of header-changed/-inserted
    bool final = false;
    bool malformed = false;  // a frame the driver could not make sense of
    // Negotiation reply only: version, actions, protocol flags.
    uint32_t version = 0, actions = 0, flags = 0;

    // One transcript line, control bytes escaped.
    std::string describe() const;
};

// Decodes one frame received from the filter. Unknown letters and payloads
// that break their frame's layout come back as malformed, final events, so
// that a broken filter cannot keep the driver waiting for more.
Event decode_frame(const Frame &f);

// Text with control and non-ASCII bytes shown as \r, \n, \t or \xNN.
std::string printable(std::string_view text);

}  // namespace drive

#endif
