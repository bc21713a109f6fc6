#include "events.h"

#include <cstdio>

namespace drive {

namespace reply = vwire::reply;

const EventSpec *find_event(std::string_view name) {
    for (const auto &e : kEvents)
        if (e.name == name) return &e;
    return nullptr;
}

bool is_reply_name(std::string_view name) {
    if (name == "none") return true;
    const EventSpec *e = find_event(name);
    return e && e->final;
}

std::string printable(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

namespace {

// Takes one NUL-terminated string off the front of rest; false when the
// payload holds no further NUL.
bool take_string(std::string_view &rest, std::string &out) {
    auto nul = rest.find('\0');
    if (nul == std::string_view::npos) return false;
    out.assign(rest.substr(0, nul));
    rest.remove_prefix(nul + 1);
    return true;
}

bool take_be32(std::string_view &rest, uint32_t &out) {
    if (rest.size() < 4) return false;
    out = get_be32(rest);
    rest.remove_prefix(4);
    return true;
}

// Fills the event's fields from the payload as the letter lays it out.
bool parse_payload(char letter, std::string_view p, Event &e) {
    uint32_t index = 0;
    switch (letter) {
        case reply::go_on:
        case reply::reject:
        case reply::tempfail:
        case reply::discard:
        case reply::accept:
        case reply::skip:
        case reply::progress:
            return true;
        case reply::reply_code:
            if (!take_string(p, e.detail) || !p.empty()) return false;
            e.name = e.detail.starts_with('4') ? "tempfail" : "reject";
            return true;
        case reply::options: {
            if (!take_be32(p, e.version) || !take_be32(p, e.actions) || !take_be32(p, e.flags)) return false;
            char head[80];
            std::snprintf(head, sizeof head, "version=%u actions=0x%x flags=0x%x", e.version, e.actions,
                          e.flags);
            e.detail = head;
            while (!p.empty()) {
                uint32_t slot = 0;
                std::string names;
                if (!take_be32(p, slot) || !take_string(p, names)) return false;
                e.detail += " macros[" + std::to_string(slot) + "]=\"" + names + "\"";
            }
            return true;
        }
        case reply::add_header:
            return take_string(p, e.subject) && take_string(p, e.detail) && p.empty();
        case reply::change_header:
        case reply::insert_header:
            if (!take_be32(p, index) || !take_string(p, e.subject) || !take_string(p, e.detail) || !p.empty())
                return false;
            e.index = index;
            return true;
        case reply::add_rcpt:
        case reply::del_rcpt:
        case reply::quarantine:
            if (!take_string(p, letter == reply::quarantine ? e.detail : e.subject) || !p.empty())
                return false;
            return letter != reply::quarantine || !e.detail.empty();
        case reply::add_rcpt_par:
            return take_string(p, e.subject) && take_string(p, e.detail) && p.empty();
        case reply::change_from:
            if (!take_string(p, e.subject)) return false;
            return p.empty() || (take_string(p, e.detail) && p.empty());
        case reply::replace_body:
            e.detail.assign(p);
            return true;
        default:
            return false;
    }
}

}  // namespace

Event decode_frame(const Frame &f) {
    Event e;
    const EventSpec *spec = nullptr;
    for (const auto &row : kEvents)
        if (row.letter == f.letter) spec = &row;
    if (spec) {
        e.name = std::string(spec->name);
        e.final = spec->final;
    } else if (f.letter == reply::reply_code) {
        e.final = true;
    } else {
        e.final = true;
        e.malformed = true;
        e.name = "unknown";
        e.detail = std::string("letter '").append(printable(std::string_view(&f.letter, 1))) + "', " +
                   std::to_string(f.payload.size()) + " payload bytes";
        return e;
    }
    // Plain replies and progress notes are bare letters.
    constexpr char kBare[] = {reply::go_on,  reply::reject, reply::tempfail, reply::discard,
                              reply::accept, reply::skip,   reply::progress};
    bool bare = std::string_view(kBare, sizeof kBare).find(f.letter) != std::string_view::npos;
    if ((bare && !f.payload.empty()) || !parse_payload(f.letter, f.payload, e)) {
        e.malformed = true;
        e.final = true;
        e.subject.clear();
        e.detail = std::string("'").append(printable(std::string_view(&f.letter, 1))) +
                   "' frame with a payload of " + std::to_string(f.payload.size()) +
                   " bytes that does not fit its layout";
        e.name = "malformed";
    }
    return e;
}

// The texts are built with append rather than a literal added to a
// temporary string: gcc 12 at -O3 takes the latter for an overlapping copy
// (-Wrestrict) inside std::string's own code.
std::string Event::describe() const {
    std::string out = name;
    if (malformed) return out + " " + detail;
    if (name == "body-replaced") {
        constexpr size_t kPreview = 48;
        out.append(" ").append(std::to_string(detail.size())).append(" bytes: \"");
        out.append(printable(detail.substr(0, kPreview))).append(detail.size() > kPreview ? "\"..." : "\"");
        return out;
    }
    if (name.starts_with("header-")) {
        out.append(" ").append(printable(subject));
        if (index) out.append("[").append(std::to_string(*index)).append("]");
        if (name == "header-changed" && detail.empty()) return out + " (deleted)";
        return out + ": " + printable(detail);
    }
    if (!subject.empty()) out.append(" ").append(printable(subject));
    if (!detail.empty()) out.append(" ").append(printable(detail));
    return out;
}

}  // namespace drive
