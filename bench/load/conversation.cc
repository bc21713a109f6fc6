/*
 * Lays out one mail connection as a single byte buffer plus lists of steps, each an offset and
 * length into that buffer with the reply letter to wait for. Frames are appended strictly in
 * sending order, and a step is closed whenever a reply is due, so it also takes in any unanswered
 * frames queued before it. The opening runs once, the message steps can be replayed, and the quit
 * step comes last.
 */
#include "load/conversation.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace bench {

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// Twelve headers as a message from outside usually carries them.
constexpr std::string_view kHeaders[][2] = {
    {"Received"sv,
     "from client.example.com (client.example.com [198.51.100.7])\n\tby mx.example.org with ESMTP id "
     "4f2a9c1e7b;"
     " Tue, 3 Jun 2025 10:14:07 +0200"sv},
    {"Received"sv,
     "from [10.0.0.12] (helo=workstation)\n\tby client.example.com; Tue, 3 Jun 2025 10:14:05 +0200"sv},
    {"Date"sv, "Tue, 3 Jun 2025 10:14:02 +0200"sv},
    {"From"sv, "Alice Example <alice@example.com>"sv},
    {"To"sv, "Bob Example <bob@example.net>"sv},
    {"Cc"sv, "Carol Example <carol@example.net>"sv},
    {"Subject"sv, "Quarterly figures and the meeting on Thursday"sv},
    {"Message-ID"sv, "<20250603081402.GA17234@client.example.com>"sv},
    {"MIME-Version"sv, "1.0"sv},
    {"Content-Type"sv, "text/plain; charset=utf-8"sv},
    {"Content-Transfer-Encoding"sv, "8bit"sv},
    {"User-Agent"sv, "Mailer/2.4"sv},
};

// Ends each part with a NUL, the last included, so {"a", "bc"} gives the five bytes a, NUL, b, c,
// NUL.
std::string strings(std::initializer_list<std::string_view> parts) {
    std::string s;
    for (std::string_view p : parts) {
        s.append(p);
        s.push_back('\0');
    }
    return s;
}

// Repeats an 80-byte line and cuts the last copy to fit, so the result is exactly len bytes: 100
// gives one full line and the first 20 bytes of the next, without a CRLF at the end.
std::string body_text(size_t len) {
    constexpr std::string_view line =
        "The figures for the quarter are attached; please bring your notes on Thursday.\r\n"sv;
    std::string s;
    s.reserve(len);
    while (s.size() < len) s.append(line.substr(0, std::min(line.size(), len - s.size())));
    return s;
}

// Keeps the steps contiguous: each begins where the previous one ended, whichever list it is
// stored in.
class builder {
  public:
    builder(conversation &c, uint32_t unanswered) : c_(c), unanswered_(unanswered) {}
    // Frames that get no reply; they travel with the next step.
    void quiet(char letter, std::string_view payload) { append_frame(c_.data, letter, payload); }
    step answered(char letter, std::string_view payload, char expect) {
        append_frame(c_.data, letter, payload);
        return cut(expect);
    }
    // A step the filter answers unless its no-reply bit is among the
    // unanswered ones.
    void step_of(std::vector<step> &into, uint32_t nr_bit, char letter, std::string_view payload) {
        if ((unanswered_ & nr_bit) != 0)
            quiet(letter, payload);
        else
            into.push_back(answered(letter, payload, 'c'));
    }
    // Quiet frames not yet part of a step become one that waits for nothing.
    void flush(std::vector<step> &into) {
        // The size check avoids an empty step when the last frame was an answered one.
        if (c_.data.size() > start_) into.push_back(cut(0));
    }

  private:
    step cut(char expect) {
        // An offset rather than a pointer, so earlier steps stay valid while data keeps growing.
        step s{start_, c_.data.size() - start_, expect};
        start_ = c_.data.size();
        return s;
    }

    conversation &c_;
    uint32_t unanswered_;
    // First byte of data that no step covers yet.
    size_t start_ = 0;
};

}  // namespace

conversation build_conversation(size_t body_bytes, uint32_t unanswered) {
    conversation c;
    builder b(c, unanswered);

    unsigned char opt[12];
    put_be32(opt, vwire::kVersion);
    put_be32(opt + 4, vwire::action::offer_all);  // every action
    put_be32(opt + 8, vwire::flag::offer_all);    // every step may be left out or unanswered
    // Negotiation is a step of its own at the front of the list; bench_idle sends only this one.
    c.opening.push_back(
        b.answered('O', std::string_view(reinterpret_cast<const char *>(opt), sizeof opt), 'O'));

    b.quiet('D', "C"s + strings({"j", "mx.example.org", "{daemon_name}", "MTA", "{if_addr}", "192.0.2.1", "_",
                                 "client.example.com [198.51.100.7]"}));
    std::string connect = strings({"client.example.com"});
    // The family and port bytes are added by hand because strings() would put a NUL after them.
    connect += '4';
    connect += static_cast<char>(0xc3);  // port 50000, big-endian
    connect += static_cast<char>(0x50);
    connect += strings({"198.51.100.7"});
    b.step_of(c.opening, vwire::flag::nr_connect, 'C', connect);
    b.step_of(c.opening, vwire::flag::nr_helo, 'H', strings({"client.example.com"}));
    // Without this, an unanswered connect or HELO would slip into the first message step and be
    // sent again with every repeated message.
    b.flush(c.opening);

    b.quiet('D', "M"s + strings({"{mail_addr}", "alice@example.com", "{mail_mailer}", "esmtp", "{auth_type}",
                                 ""}));
    b.step_of(c.message, vwire::flag::nr_sender, 'M', strings({"<alice@example.com>", "SIZE=20480"}));
    for (std::string_view rcpt : {"bob@example.net"sv, "carol@example.net"sv}) {
        b.quiet('D', "R"s + strings({"{rcpt_addr}", rcpt, "{rcpt_mailer}", "esmtp"}));
        b.step_of(c.message, vwire::flag::nr_rcpt, 'R', strings({std::string("<").append(rcpt).append(">")}));
    }
    b.step_of(c.message, vwire::flag::nr_data, 'T', {});
    for (const auto &h : kHeaders) b.step_of(c.message, vwire::flag::nr_header, 'L', strings({h[0], h[1]}));
    b.step_of(c.message, vwire::flag::nr_eoh, 'N', {});
    std::string body = body_text(body_bytes);
    // The last chunk may be shorter, and a body of 0 bytes yields no 'B' frame at all.
    for (size_t at = 0; at < body.size(); at += kBodyChunkMax)
        b.step_of(c.message, vwire::flag::nr_body, 'B', std::string_view(body).substr(at, kBodyChunkMax));
    // Answered whatever the bits say, so no frame is left over for quit. With no bits set and an
    // empty body the message has 18 steps; with every bit tested above set it shrinks to this one.
    c.message.push_back(b.answered('E', {}, 'c'));
    c.quit = b.answered('Q', {}, 0);
    return c;
}

}  // namespace bench
