// What the harness shows is what a mail server reads: each conversation of
// the table is played to the proof filter through the harness and, with
// payloads laid out by the tests' own mail-server peer, to the same filter
// served by the library on a Unix socket in a child process; every step's
// frames must be the same bytes. The filter ends each message with a hash
// of all it was given, so a command the harness lays out differently shows
// too. Together the rows make every step and every modification and reach
// every reply letter.
#include <sys/socket.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vantle/testing.h>

#include "harness.h"
#include "proof_filter.h"
#include "wire/protocol.h"

#ifndef PROOF_FILTER
#error "PROOF_FILTER must name the proof filter program"
#endif

namespace {

using vt::be32;
using vt::strs;

// A new kind needs a case in both encode and apply; without one, apply returns null and the test
// stops at that step.
enum class K {
    negotiate,
    macros,
    connect,
    helo,
    mail,
    rcpt,
    data,
    header,
    eoh,
    body,
    eom,
    abort,
    unknown,
    quit,
    newconn
};

// For macros, num[0] is the stage and text alternates names and values. Kinds without arguments
// leave text empty.
struct Step {
    K kind;
    std::vector<std::string> text;  // the step's strings, in wire order
    uint32_t num[3] = {0, 0, 0};    // negotiate: version, actions, flags; connect: family, port
};

Step neg(uint32_t version = 6, uint32_t actions = QLFI_OFFER_ACTIONS, uint32_t flags = QLFI_OFFER_FLAGS) {
    return {K::negotiate, {}, {version, actions, flags}};
}
Step mac(int stage, std::vector<std::string> name_values) {
    return {K::macros, std::move(name_values), {static_cast<uint32_t>(stage)}};
}
// Both strings are stored even when the address is empty, because apply reads text[1] for each
// family, AF_UNSPEC included.
Step conn(std::string host, int family, std::string addr = "", uint32_t port = 0) {
    return {K::connect, {std::move(host), std::move(addr)}, {static_cast<uint32_t>(family), port}};
}
Step text(K kind, std::vector<std::string> parts) {
    return {kind, std::move(parts)};
}
Step bare(K kind) {
    return {kind, {}};
}

// The variant must be one of the names the test starts a child for, since the row looks its child
// up by that name. The row's own name labels failures.
struct Conversation {
    const char *name;
    const char *variant;
    std::vector<Step> steps;
};

// Leaves out emptybody, which the second message of the modifications row asks for instead, so
// each body replacement there belongs to a message of its own.
const std::string kAllMods =
    "addheader chgheader delheader insheader addrcpt addrcpt_par delrcpt chgfrom chgfrom_args bigbody "
    "quarantine progress";

// The extra steps go directly before end of message, after the body, which is where the macros
// that steer on_eom are wanted.
std::vector<Step> message(std::vector<Step> eom_macros = {}) {
    std::vector<Step> m = {text(K::mail, {"<alice@example.org>"}),
                           text(K::rcpt, {"<bob@example.com>"}),
                           bare(K::data),
                           text(K::header, {"Subject", "Hello"}),
                           bare(K::eoh),
                           text(K::body, {"Hi Bob.\r\n"})};
    m.insert(m.end(), eom_macros.begin(), eom_macros.end());
    m.push_back(bare(K::eom));
    return m;
}

std::vector<Step> join(std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> all;
    for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Built on the first call and kept for the run. Each row is one filter connection, so its steps
// depend on those before them: after the rejected sender, for example, a second mail step is
// needed before the recipients. A row without quit leaves the conversation open and takes the
// half-close path at the end of the test; the row offering version 1 is expected to end at its
// only step.
const std::vector<Conversation> &conversations() {
    static const std::vector<Conversation> rows = {
        {"every step with its macros, all answered continue",
         "full",
         {neg(),
          mac(MACRO_CONNECT, {"j", "mx.example.net", "{client_addr}", "192.0.2.7"}),
          conn("client.example.net", AF_INET, "192.0.2.7", 4711),
          mac(MACRO_HELO, {"{tls_version}", "TLSv1.3"}),
          text(K::helo, {"client.example.net"}),
          mac(MACRO_SENDER, {"{mail_addr}", "alice@example.org"}),
          text(K::mail, {"<alice@example.org>", "SIZE=1234", "BODY=8BITMIME"}),
          mac(MACRO_RCPT, {"{rcpt_addr}", "bob@example.com"}),
          text(K::rcpt, {"<bob@example.com>", "NOTIFY=NEVER"}),
          mac(MACRO_DATA, {"i", "4QueueId"}),
          bare(K::data),
          text(K::header, {"Subject", "Hello"}),
          text(K::header, {"X-Empty", ""}),
          mac(MACRO_EOH, {"{hdrs}", "2"}),
          bare(K::eoh),
          text(K::body, {"line one\r\n"}),
          text(K::body, {"line two\r\n"}),
          mac(MACRO_EOM, {"{msg}", "1"}),
          bare(K::eom),
          bare(K::quit)}},
        {"every modification, a body in two pieces, an emptied body", "full",
         join({{neg(), conn("client.example.net", AF_UNIX, "/run/client.sock"), text(K::helo, {"h"})},
               message({mac(MACRO_EOM, {"mods", kAllMods})}),
               message({mac(MACRO_EOM, {"mods", "emptybody chgfrom", "eom_verdict", "!accept"})}),
               {bare(K::quit)}})},
        {"every verdict, reply texts on one and several lines",
         "full",
         {neg(),
          conn("client.example.net", AF_INET, "198.51.100.1", 25),
          text(K::helo, {"!reply4"}),
          text(K::helo, {"client.example.net"}),
          text(K::mail, {"<a!reject@example.org>"}),
          text(K::mail, {"<a@example.org>"}),
          text(K::rcpt, {"<b!tempfail@example.com>"}),
          text(K::rcpt, {"<c!reply5@example.com>"}),
          text(K::rcpt, {"<d!lines@example.com>"}),
          text(K::rcpt, {"<e!odd@example.com>"}),
          text(K::rcpt, {"<f!discard@example.com>"}),
          text(K::rcpt, {"<g@example.com>"}),
          mac(MACRO_DATA, {"data_verdict", "!noreply"}),
          bare(K::data),
          text(K::header, {"X-Skip", "!skip"}),
          bare(K::eoh),
          text(K::body, {"!skip the rest"}),
          mac(MACRO_EOM, {"eom_verdict", "!discard"}),
          bare(K::eom),
          text(K::mail, {"<a@example.org>"}),
          text(K::rcpt, {"<g@example.com>"}),
          mac(MACRO_EOM, {"eom_verdict", "!reply4"}),
          bare(K::eom),
          text(K::unknown, {"XYZZY !reject"}),
          text(K::mail, {"<a@example.org>"}),
          bare(K::abort),
          text(K::mail, {"<a@example.org>"}),
          text(K::rcpt, {"<g@example.com>"}),
          mac(MACRO_EOM, {"eom_verdict", "!accept"}),
          bare(K::eom),
          bare(K::quit)}},
        {"unknown command, abort, a new connection on the same socket", "full",
         join({{neg(6, 0xff, 0x3f), conn("local", AF_UNSPEC), text(K::helo, {"h"}),
                text(K::unknown, {"HELP"})},
               {text(K::mail, {"<a@example.org>"}), text(K::rcpt, {"<b@example.com>"}), bare(K::abort)},
               message(),
               {bare(K::newconn), conn("second.example.net", AF_INET6, "2001:db8::25", 2525),
                text(K::helo, {"second"})},
               message(),
               {bare(K::quit)}})},
        {"steps not answered, the mail server knowing it", "quiet",
         join({{neg(), conn("client.example.net", AF_INET, "192.0.2.9", 0), text(K::helo, {"h"})},
               {text(K::mail, {"<a@example.org>"}), text(K::rcpt, {"<b!noreply@example.com>"}),
                text(K::rcpt, {"<c!reject@example.com>"})},
               message(),
               {bare(K::quit)}})},
        {"steps not answered, the library answering for the filter", "quiet",
         join({{neg(6, QLFI_OFFER_ACTIONS, 0x3f), conn("client.example.net", AF_INET, "192.0.2.9", 0),
                text(K::helo, {"h"})},
               {text(K::mail, {"<a@example.org>"}), text(K::rcpt, {"<b!noreply@example.com>"}),
                text(K::rcpt, {"<c!reject@example.com>"})},
               message(),
               {bare(K::quit)}})},
        {"an interface version 2 filter and protocol version 2", "old",
         join({{neg(2, 0, 0), conn("client.example.net", AF_INET, "192.0.2.9", 25), text(K::helo, {"h"}),
                text(K::unknown, {"HELP !reject"})},
               message(),
               {bare(K::quit)}})},
        {"a message under way when the mail server goes",
         "full",
         {neg(), conn("client.example.net", AF_INET, "192.0.2.9", 25), text(K::helo, {"h"}),
          text(K::mail, {"<a@example.org>"}), text(K::rcpt, {"<b@example.com>"}), bare(K::data)}},
        {"a refused negotiation", "full", {neg(1)}},
    };
    return rows;
}

// Indexed by the MACRO_ stage constants, so the order must follow their values: E, end of message,
// stands before N, end of headers. The index is not checked.
constexpr char kStageLetters[] = "CHMRTEN";

// The mail server's frame for a step, laid out by the tests' own peer code.
vt::Frame encode(const Step &s) {
    // Gives each string its own NUL, so an empty one still takes a byte: the header "X-Empty" with
    // no value becomes the name, its NUL and one more NUL.
    auto all = [&](size_t from = 0) {
        std::string p;
        for (size_t i = from; i < s.text.size(); ++i) p += strs({s.text[i]});
        return p;
    };
    switch (s.kind) {
        case K::negotiate:
            return {'O', vt::optneg(s.num[0], s.num[1], s.num[2])};
        case K::macros:
            // The stage letter comes first without a NUL, then the pairs: the DATA macros {"i",
            // "4QueueId"} give T, i, NUL, 4QueueId, NUL.
            return {'D', std::string(1, kStageLetters[s.num[0]]) + all()};
        case K::connect: {
            const std::map<int, char> family = {
                {AF_INET, '4'}, {AF_INET6, '6'}, {AF_UNIX, 'L'}, {AF_UNSPEC, 'U'}};
            // at() throws for a family outside the map, so a row with a mistaken family fails
            // instead of sending a made-up letter.
            char f = family.at(static_cast<int>(s.num[0]));
            std::string p = strs({s.text[0]}) + f;
            // An unspecified family ends the payload here, with neither port nor address.
            if (f == 'U') return {'C', p};
            // The port travels as two bytes, high byte first: 4711 is 0x1267, sent as 0x12 0x67. A
            // Unix socket path has no port, so zero fills the field.
            uint32_t port = f == 'L' ? 0 : s.num[1];
            return {'C',
                    p + static_cast<char>(port >> 8) + static_cast<char>(port & 0xff) + strs({s.text[1]})};
        }
        case K::helo:
            return {'H', all()};
        case K::mail:
            return {'M', all()};
        case K::rcpt:
            return {'R', all()};
        case K::header:
            return {'L', all()};
        case K::unknown:
            return {'U', all()};
        case K::body:
            // Body bytes go out as they are, with no NUL added; the frame's length alone ends
            // them.
            return {'B', s.text[0]};
        case K::data:
            return {'T', ""};
        case K::eoh:
            return {'N', ""};
        case K::eom:
            return {'E', ""};
        case K::abort:
            return {'A', ""};
        case K::quit:
            return {'Q', ""};
        case K::newconn:
            return {'K', ""};
    }
    return {};
}

// The same step through the harness's C interface.
const qlfi_step *apply(qlfi_harness *h, const Step &s) {
    // The strings after the first, closed by a null pointer, are the extra arguments of mail and
    // rcpt. The pointers borrow from the step, which must outlive the call. Starting at 1 leaves
    // just the null for steps with one string or none.
    std::vector<const char *> args;
    for (size_t i = 1; i < s.text.size(); ++i) args.push_back(s.text[i].c_str());
    args.push_back(nullptr);
    switch (s.kind) {
        case K::negotiate:
            return qlfi_harness_negotiate(h, s.num[0], s.num[1], s.num[2]);
        case K::macros: {
            // Unlike args, this list starts at the first string, since names and values are all
            // list entries. The harness refuses a name without a value, so rows must give whole
            // pairs.
            std::vector<const char *> list;
            for (const auto &t : s.text) list.push_back(t.c_str());
            list.push_back(nullptr);
            return qlfi_harness_macros(h, static_cast<int>(s.num[0]), list.data());
        }
        case K::connect:
            return qlfi_harness_connect(h, s.text[0].c_str(), static_cast<int>(s.num[0]), s.text[1].c_str(),
                                        static_cast<unsigned short>(s.num[1]));
        case K::helo:
            return qlfi_harness_helo(h, s.text[0].c_str());
        case K::mail:
            return qlfi_harness_mail(h, s.text[0].c_str(), args.data());
        case K::rcpt:
            return qlfi_harness_rcpt(h, s.text[0].c_str(), args.data());
        case K::header:
            return qlfi_harness_header(h, s.text[0].c_str(), s.text[1].c_str());
        case K::unknown:
            return qlfi_harness_unknown(h, s.text[0].c_str());
        case K::body:
            // Passes the size rather than relying on a NUL. An empty chunk would be refused with a
            // null step, so rows need at least one byte here.
            return qlfi_harness_body(h, s.text[0].data(), s.text[0].size());
        case K::data:
            return qlfi_harness_data(h);
        case K::eoh:
            return qlfi_harness_eoh(h);
        case K::eom:
            return qlfi_harness_eom(h);
        case K::abort:
            return qlfi_harness_abort(h);
        case K::quit:
            return qlfi_harness_quit(h);
        case K::newconn:
            return qlfi_harness_newconn(h);
    }
    return nullptr;
}

// Frames as text, every byte that is not plain printable ASCII escaped, so
// that equal texts mean equal bytes and a difference shows in the message.
std::string render(const std::vector<vt::Frame> &frames) {
    // A lone 'c' frame without payload renders as "c[] ", and a NUL inside a payload as \x00.
    std::string out;
    for (const auto &f : frames) {
        out += f.letter;
        out += '[';
        // Unsigned, because a negative char would be widened before printing and give more than
        // two hex digits, overrunning the four characters that buf is meant for.
        for (unsigned char c : f.payload) {
            char buf[8];
            // The backslash is escaped too; otherwise a payload spelling out \x00 in four
            // characters would look the same as a single NUL byte.
            if (c >= 0x20 && c < 0x7f && c != '\\')
                out += static_cast<char>(c);
            else
                std::snprintf(buf, sizeof buf, "\\x%02x", c), out += buf;
        }
        out += "] ";
    }
    return out;
}

// Copies by length, so payloads with NULs inside, such as header modifications, arrive whole.
std::vector<vt::Frame> harness_frames(const qlfi_step *s) {
    std::vector<vt::Frame> out;
    for (size_t i = 0; i < s->nframes; ++i) {
        const qlfi_frame &f = s->frames[i];
        out.push_back({f.letter, std::string(reinterpret_cast<const char *>(f.payload), f.len)});
    }
    return out;
}

// One served child per variant for the whole suite.
class Served {
  public:
    explicit Served(const char *variant)
        : conn_("unix:" + dir_.file("proof.sock")), child_(PROOF_FILTER, {variant, conn_}) {}
    // The child may still be starting when the first row asks for a connection; connect_to retries
    // until its time-out, so no separate wait for the socket is needed.
    std::optional<vt::MtaPeer> connect() { return vt::MtaPeer::connect_to(conn_); }
    std::string output() const { return child_.output(); }

  private:
    // The order of these members matters: the path needs the directory and the child needs the
    // path. Destruction runs the other way, so the child goes before the directory that holds its
    // socket.
    vt::TempDir dir_;
    std::string conn_;
    vt::Child child_;
};

// Each step is played to the harness first and then sent to the child, because the harness's frame
// count says how many replies to wait for on the socket. Both sides must receive the same steps in
// the same order, or their hashes part and X-Seen differs from then on.
TEST(HarnessProof, SameFramesAsASocket) {
    std::map<std::string, std::unique_ptr<Served>> served;
    // The children live until the test ends. Rows of the same variant share a child but open a
    // connection of their own, so each starts with a fresh hash.
    for (const char *v : {"full", "quiet", "old"}) served[v] = std::make_unique<Served>(v);
    std::string letters;  // every letter the filter sent, over all rows
    for (const auto &row : conversations()) {
        SCOPED_TRACE(row.name);
        auto peer = served[row.variant]->connect();
        ASSERT_TRUE(peer.has_value()) << served[row.variant]->output();
        qlfi_harness *h = qlfi_harness_new(proof_filter(row.variant));
        ASSERT_NE(h, nullptr) << qlfi_lasterror();
        bool ended = false;
        for (size_t i = 0; i < row.steps.size() && !ended; ++i) {
            const Step &step = row.steps[i];
            // Encoded before the step is played, so the frame can also name the step in failure
            // messages.
            vt::Frame sent = encode(step);
            SCOPED_TRACE("step " + std::to_string(i) + ": " + render({sent}));
            const qlfi_step *s = apply(h, step);
            ASSERT_NE(s, nullptr);
            ASSERT_TRUE(peer->send(sent.letter, sent.payload));
            std::vector<vt::Frame> from_socket;
            // Reading just as many frames as the harness gave avoids waiting out a time-out on
            // steps without a reply. A missing frame ends the loop and fails the comparison below.
            // A surplus one stays unread and turns up in the next step that reads, or in the check
            // after the last step.
            for (size_t n = 0; n < s->nframes; ++n) {
                auto f = peer->read();
                if (!f) break;
                from_socket.push_back(*f);
            }
            // A mismatch is recorded without stopping, so later steps of the row are still
            // compared.
            EXPECT_EQ(render(from_socket), render(harness_frames(s)));
            for (size_t n = 0; n < s->nframes; ++n) letters += s->frames[n].letter;
            // Leaves the loop at once, because an ended harness answers further steps with null.
            ended = s->ended != 0;
        }
        if (ended) {
            // When the harness reports the end, the served filter must close its side as well.
            EXPECT_TRUE(peer->closed()) << "the harness ended the conversation, the socket did not";
        } else {
            // The mail server goes: nothing more may come before the close.
            ASSERT_EQ(shutdown(peer->fd(), SHUT_WR), 0);
            // Only the sending side was shut, so the child sees end of file while anything it
            // still writes can be read here.
            auto extra = peer->read();
            // The message after << is evaluated only on failure, when extra holds a frame, so the
            // dereference does not touch an empty optional.
            EXPECT_FALSE(extra.has_value()) << "after the last step the socket sent " << render({*extra});
        }
        // Freed before the next row makes its harness: harnesses alive together share skip marks,
        // and one row's negotiation could otherwise change which steps the next may leave out.
        qlfi_harness_free(h);
    }
    // The rows reach every reply and every modification a filter can send.
    for (char letter : std::string(vwire::reply::kVerdicts) + vwire::reply::kModifications)
        EXPECT_NE(letters.find(letter), std::string::npos)
            << "no row made the filter send '" << letter << "'";
}

}  // namespace
