// The command handlers through the loop: payload checks, the arguments the
// callbacks get, the macro slots, and which callbacks each interface
// version may see.
#include <net/if.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace {

using et::cmd;
using Events = std::vector<std::string>;
using et::LogLine;

// These two commands are one accepted sender and one recipient. MSG_START is built from them, so
// they have to stay above it: constants in one file are initialised in the order in which they are
// written.
const std::string M = et::mail({"<a@example.org>"});
const std::string R = et::rcpt({"<b@example.net>"});
const std::string Q = cmd('Q');
// This brings a connection to the point where headers or body may follow. It earns five replies,
// "Occcc": O for the negotiation, then one c each for connect, helo, sender and recipient. The
// rows below that start with it therefore begin with those five letters.
const std::string MSG_START = et::opening() + M + R;
// The events MSG_START causes, in order. Negotiation is absent because without() removes that
// callback, and the port shows as the hex of its two bytes, so 0019 is port 25.
const Events MSG_EV = {"connect mx.example inet:192.0.2.1 port=0019", "helo client.example",
                       "sender <a@example.org>", "rcpt <b@example.net>"};

// String literals with embedded NULs.
std::string operator""_b(const char *s, size_t n) {
    // The explicit length keeps the bytes after an embedded NUL. It does not count the literal's
    // own terminator, so "host\0U"_b is 6 bytes, and a payload that must end in NUL has to spell
    // out that last \0.
    return std::string(s, n);
}

// One script and everything it must produce. Rows are filled by position, so a row that sets a
// later field must also write the ones before it: {} for no logs, nullptr for no missing callback.
struct HandlerCase {
    const char *name;
    std::string script;
    // Reply letters in the order sent. A command that gets no answer leaves no gap, so a missing
    // reply shows up as a shorter string.
    std::string letters;
    Events events;
    // The rows expect 0 when the script ends with Q and -1 when the connection ends in any other
    // way.
    int rc;
    // Compared in full, so a row that leaves this empty also requires that nothing is logged.
    std::vector<LogLine> logs = {};
    const char *no_callback = nullptr;  // this callback is left NULL
    // Results handed out by callback name, one for each call. Once they are used up the callback
    // is answered with c again, as the second B chunk after an R_SKIP shows.
    std::vector<std::pair<std::string, int>> results = {};
};

// Starts from the full recording descriptor and takes callbacks out. Negotiation always goes, so
// the event lists can begin with connect; nullptr removes nothing else.
filter_desc without(const char *cb) {
    filter_desc d = et::recording_desc();
    d.xxfi_negotiate = nullptr;
    std::string n = cb == nullptr ? "" : cb;
    // A name that is not in this list changes nothing and raises no error, so a row for a further
    // callback needs its own line here first.
    if (n == "connect") d.xxfi_connect = nullptr;
    if (n == "helo") d.xxfi_helo = nullptr;
    if (n == "sender") d.xxfi_sender = nullptr;
    if (n == "header") d.xxfi_header = nullptr;
    if (n == "body") d.xxfi_body = nullptr;
    if (n == "eom") d.xxfi_eom = nullptr;
    return d;
}

// Each row gets its own recorder and log capture, so queued results, events and log lines cannot
// carry over into the next one. The capture has to exist before the run in order to see its
// messages.
void run_cases(const std::vector<HandlerCase> &cases) {
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        et::LogCapture logs;
        et::Recorder rec;
        // Appending rather than assigning lets a row name the same callback several times to
        // script successive calls.
        for (const auto &[cb, r] : c.results) rec.results[cb].push_back(r);
        filter_desc d = without(c.no_callback);
        et::RunOptions o;
        // Debug level 2 and the captured stdout belong to the last check below, which accepts no
        // printed text at all.
        o.dbg = 2;
        o.capture_stdout = true;
        auto res = et::run(d, rec, c.script, o);
        EXPECT_EQ(res.letters(), c.letters);
        EXPECT_EQ(res.events, c.events);
        EXPECT_EQ(res.rc, c.rc);
        EXPECT_EQ(logs.lines(), c.logs);
        EXPECT_EQ(res.out, "");  // every command passed the transition test
    }
}

// A refused address shows in three places: no c after the O, no connect event, and close as the
// sole event. Some refusals are logged as well, while a missing NUL ends the connection silently.
TEST(Handlers, ConnectPayloads) {
    const std::string O = et::opt();
    // On Linux a Unix socket path field holds 108 bytes including its NUL, so 107 characters are
    // the longest that fit and one more must be refused.
    const std::string path107(107, 'p');
    // In "wrong len 6 >= 6" the host, its NUL and the family byte take 4 + 1 + 1 = 6 bytes, which
    // is the whole payload, so no port can follow. Family U has the same size but needs no port.
    // Byte 0xe4 must be logged as 228; read as a signed char it would be -28. Some literals are
    // split because "\04" would be one octal escape and "\x1910" would run on into the digits.
    run_cases({
        {"family U: host name only", O + cmd('C', "host\0U"_b), "Oc", {"connect host null", "close"}, -1},
        {"family 4 without room for port and address",
         O + cmd('C',
                 "host\0"
                 "4"_b),
         "O",
         {"close"},
         -1,
         {{LOG_ERR, "rec: connect[7]: wrong len 6 >= 6"}}},
        {"family 4 with port bytes 0x19 0x00",
         O + et::connect4("h", "\x19\0"_b, "10.1.2.3"),
         "Oc",
         {"connect h inet:10.1.2.3 port=1900", "close"},
         -1},
        {"family 4 with port 0",
         O + et::connect4("h", "\0\0"_b, "10.1.2.3"),
         "Oc",
         {"connect h inet:10.1.2.3 port=0000", "close"},
         -1},
        {"family 4 with a bad address",
         O + et::connect4("h", "\0\x19"_b, "300.1.2.3"),
         "O",
         {"close"},
         -1,
         {{LOG_ERR, "rec: connect[7]: inet_aton failed"}}},
        {"family L with a 107-byte path",
         O + et::connect_unix("h", path107),
         "Oc",
         {"connect h unix:" + path107, "close"},
         -1},
        {"family L with a 108-byte path",
         O + et::connect_unix("h", path107 + "p"),
         "O",
         {"close"},
         -1,
         {{LOG_ERR, "rec: connect[7]: path too long"}}},
        {"family byte above 127",
         O + cmd('C', "h\0\xe4\0\x19x\0"_b),
         "O",
         {"close"},
         -1,
         {{LOG_ERR, "rec: connect[7]: unknown family 228"}}},
        {"no NUL at all", O + cmd('C', "hostonly"), "O", {"close"}, -1},
        {"NUL as the last byte", O + cmd('C', "host\0"_b), "O", {"close"}, -1},
        {"address without its NUL",
         O + cmd('C',
                 "h\0"
                 "4\0\x19"
                 "10.1.2.3"_b),
         "O",
         {"close"},
         -1},
        {"no callback: nothing is checked", O + cmd('C', "hostonly"), "Oc", {"close"}, -1, {}, "connect"},
    });
}

// Family '6': an IPv6 client. The library is built either to take it or, as
// the older protocol had it, to refuse it as an unknown family.
#ifndef VANTLE_INET6
#define VANTLE_INET6 1
#endif

TEST(Handlers, Inet6ConnectPayloads) {
    const std::string O = et::opt();
    // Builds a negotiation and a family 6 connect with host h, so a row varies just the two port
    // bytes and the address text.
    auto c6 = [&](std::string_view port, std::string_view text) {
        return O + et::connect_inet('6', "h", port, text);
    };
#if VANTLE_INET6
    // The tag and the zone are removed before the address is parsed, so neither appears in the
    // event. The scope of "lo" is looked up at run time because interface indexes are not fixed.
    // In the overlong row 60 zeros and "::1" make 63 characters before the zone, while the longest
    // IPv6 text has 45.
    run_cases({
        {"loopback, port bytes as received",
         c6("\x19\0"_b, "::1"),
         "Oc",
         {"connect h inet6:::1 port=1900 flow=0 scope=0", "close"},
         -1},
        {"documentation address, port 0",
         c6("\0\0"_b, "2001:db8::25"),
         "Oc",
         {"connect h inet6:2001:db8::25 port=0000 flow=0 scope=0", "close"},
         -1},
        {"IPv4-mapped address",
         c6("\0\x19"_b, "::ffff:192.0.2.1"),
         "Oc",
         {"connect h inet6:::ffff:192.0.2.1 port=0019 flow=0 scope=0", "close"},
         -1},
        {"a text that is no IPv6 address",
         c6("\0\x19"_b, "192.0.2.1"),
         "O",
         {"close"},
         -1,
         {{LOG_ERR, "rec: connect[7]: inet_pton failed"}}},
        // Tags and zones, as mail servers write client addresses: a zone
        // that is a number or a local interface gives the scope, any other
        // zone scope 0.
        {"tagged",
         c6("\0\x19"_b, "IPv6:::1"),
         "Oc",
         {"connect h inet6:::1 port=0019 flow=0 scope=0", "close"},
         -1},
        {"tagged in lower case",
         c6("\0\x19"_b, "ipv6:2001:db8::25"),
         "Oc",
         {"connect h inet6:2001:db8::25 port=0019 flow=0 scope=0", "close"},
         -1},
        {"numeric zone",
         c6("\0\x19"_b, "fe80::1%3"),
         "Oc",
         {"connect h inet6:fe80::1 port=0019 flow=0 scope=3", "close"},
         -1},
        {"interface zone, tagged",
         c6("\0\x19"_b, "IPv6:fe80::1%lo"),
         "Oc",
         {"connect h inet6:fe80::1 port=0019 flow=0 scope=" + std::to_string(if_nametoindex("lo")), "close"},
         -1},
        {"unknown interface",
         c6("\0\x19"_b, "fe80::1%eth-none"),
         "Oc",
         {"connect h inet6:fe80::1 port=0019 flow=0 scope=0", "close"},
         -1},
        {"empty zone",
         c6("\0\x19"_b, "fe80::1%"),
         "Oc",
         {"connect h inet6:fe80::1 port=0019 flow=0 scope=0", "close"},
         -1},
        {"zone number beyond 32 bits",
         c6("\0\x19"_b, "fe80::1%4294967296"),
         "Oc",
         {"connect h inet6:fe80::1 port=0019 flow=0 scope=0", "close"},
         -1},
        {"zone longer than any interface name",
         c6("\0\x19"_b, "fe80::1%" + std::string(300, 'z')),
         "Oc",
         {"connect h inet6:fe80::1 port=0019 flow=0 scope=0", "close"},
         -1},
        {"a tag alone",
         c6("\0\x19"_b, "IPv6:"),
         "O",
         {"close"},
         -1,
         {{LOG_ERR, "rec: connect[7]: inet_pton failed"}}},
        {"a bad address with a zone",
         c6("\0\x19"_b, "fe80::zz%lo"),
         "O",
         {"close"},
         -1,
         {{LOG_ERR, "rec: connect[7]: inet_pton failed"}}},
        {"an address longer than any IPv6 text",
         c6("\0\x19"_b, std::string(60, '0') + "::1%lo"),
         "O",
         {"close"},
         -1,
         {{LOG_ERR, "rec: connect[7]: inet_pton failed"}}},
        {"without room for port and address",
         O + cmd('C',
                 "host\0"
                 "6"_b),
         "O",
         {"close"},
         -1,
         {{LOG_ERR, "rec: connect[7]: wrong len 6 >= 6"}}},
        {"address without its NUL",
         O + cmd('C',
                 "h\0"
                 "6\0\x19::1"_b),
         "O",
         {"close"},
         -1},
    });
#else
    // The family is logged as a number: the character '6' is 54 in ASCII.
    run_cases({
        {"family 6 is unknown",
         c6("\0\x19"_b, "::1"),
         "O",
         {"close"},
         -1,
         {{LOG_ERR, "rec: connect[7]: unknown family 54"}}},
    });
#endif
}

// A malformed payload has different effects by command. A bad H goes unanswered but the following
// M is still accepted, whereas a bad M or R ends the connection. Where the callback is missing the
// payload is not checked, and the same bytes are answered with c.
TEST(Handlers, HeloHeaderAndEnvelopePayloads) {
    const std::string OC = et::opt() + et::connect_u("h");
    // Puts the events of MSG_START in front of those a row lists. Rows that stop before the
    // recipient cannot use it and pick single entries of MSG_EV instead.
    auto msg = [](std::initializer_list<std::string> rest) {
        Events e = MSG_EV;
        e.insert(e.end(), rest);
        return e;
    };
    // In the L row that starts with NUL, the name reads as empty, yet the value is "val" and not
    // "abc": the end of the name is searched for after its first byte, so the value begins behind
    // the second NUL. Abort is expected once M has been reached, even where its payload was
    // refused and no sender event was recorded.
    run_cases({
        {"H without its NUL is not answered and the state still moves",
         OC + cmd('H', "x") + M,
         "Occ",
         {"connect h null", "sender <a@example.org>", "abort", "close"},
         -1},
        {"H without callback", OC + cmd('H', "x"), "Occ", {"connect h null", "close"}, -1, {}, "helo"},
        {"L with an empty value", MSG_START + et::header("X-Empty", ""), "Occccc",
         msg({"header X-Empty=", "abort", "close"}), -1},
        {"L whose first byte is NUL", MSG_START + cmd('L', "\0abc\0val\0"_b), "Occccc",
         msg({"header =val", "abort", "close"}), -1},
        {"L with a name only", MSG_START + cmd('L', "Subject\0"_b), "Occcc", msg({"abort", "close"}), -1},
        {"L of one NUL", MSG_START + cmd('L', "\0"_b), "Occcc", msg({"abort", "close"}), -1},
        {"L without its last NUL", MSG_START + cmd('L', "a\0b"_b), "Occcc", msg({"abort", "close"}), -1},
        {"L without callback",
         MSG_START + cmd('L', "a\0b"_b),
         "Occccc",
         msg({"abort", "close"}),
         -1,
         {},
         "header"},
        {"M with two arguments",
         et::opening() + et::mail({"<a@x>", "SIZE=1", "BODY=7BIT"}),
         "Occc",
         {MSG_EV[0], MSG_EV[1], "sender <a@x>|SIZE=1|BODY=7BIT", "abort", "close"},
         -1},
        {"M bytes after the last NUL are no string",
         et::opening() + cmd('M', "a\0b"_b),
         "Occc",
         {MSG_EV[0], MSG_EV[1], "sender a", "abort", "close"},
         -1},
        {"M without NUL ends the connection",
         et::opening() + cmd('M', "<a@x>"),
         "Occ",
         {MSG_EV[0], MSG_EV[1], "abort", "close"},
         -1},
        {"M without NUL and without callback",
         et::opening() + cmd('M', "<a@x>"),
         "Occc",
         {MSG_EV[0], MSG_EV[1], "abort", "close"},
         -1,
         {},
         "sender"},
        {"R without NUL ends the connection",
         et::opening() + M + cmd('R', "<b@y>"),
         "Occc",
         {MSG_EV[0], MSG_EV[1], MSG_EV[2], "abort", "close"},
         -1},
    });
}

// What a mail server can make one connection hold: 1 MiB of macro blocks
// (bytes, plus a pointer per name and value) over all seven stages, and 1024
// strings in an envelope command. Beyond either the connection ends, logged.
TEST(Handlers, MacrosAndEnvelopeVectorsStayWithinTheirBounds) {
    // Negotiation and connect are kept apart here because the macro lists have to arrive between
    // them.
    const std::string O = et::opt();
    const std::string C = et::connect_u("h");
    // A stage of one name and one value of n bytes takes n + 29 bytes:
    // "X" name NUL value NUL with its own NUL, and three pointers.
    auto stage = [](char letter, size_t n) { return et::macros(letter, {"v", std::string(n, 'x')}); };
    // With the 29 bytes of overhead this stage costs exactly 600000. Two of them would come to
    // 1200000 and pass the limit, which is what makes the replaced and the cleared stage rows
    // meaningful.
    constexpr size_t kFirst = 600000 - 29;
    // The rest of the limit: 1048576 - 600000 - 29 = 448547 value bytes, which cost 448576. Both
    // stages together then take exactly 1048576, and a single further byte must fail.
    constexpr size_t kRest = (size_t{1} << 20) - 600000 - 29;
    const LogLine over{LOG_ERR, "rec: macros[7]: more than 1048576 bytes of macros"};
    // After the stage letter come 200000 empty strings. The payload is only about 200 KB, but at 8
    // bytes a pointer the list needs 1600000 bytes, so a limit on payload bytes alone would let it
    // through.
    std::string nuls(200001, '\0');
    nuls[0] = 'C';
    // The first of the n strings is the address itself, so 1024 strings are a sender with 1023
    // arguments.
    auto strings = [](size_t n, char letter) {
        std::string p;
        for (size_t i = 0; i < n; ++i) p.append("a", 2);  // "a" and its NUL
        return cmd(letter, p);
    };
    // The recorder joins strings with a bar. The loop starts at 1 because the first "a" is already
    // there, giving 1024 letters and 1023 bars.
    std::string joined = "a";
    for (int i = 1; i < 1024; ++i) joined += "|a";
    // In the cleared stage row the first R drops the T list before the N list arrives, so 600000
    // bytes are held at a time. The limits are inclusive: 1048576 bytes and 1024 strings pass, one
    // more of either does not, and the command that follows an excess of macros is never handled.
    run_cases({
        {"two stages of exactly 1 MiB in all",
         O + stage('C', kFirst) + stage('H', kRest) + C,
         "Oc",
         {"connect h null", "close"},
         -1},
        {"one byte more ends the connection",
         O + stage('C', kFirst) + stage('H', kRest + 1) + C,
         "O",
         {"close"},
         -1,
         {over}},
        {"a replaced stage counts once",
         O + stage('C', kFirst) + stage('C', kFirst) + stage('H', kRest) + C,
         "Oc",
         {"connect h null", "close"},
         -1},
        {"200000 NULs cost their pointers", O + cmd('D', nuls) + C, "O", {"close"}, -1, {over}},
        {"a stage a recipient cleared counts no more",
         O + C + et::helo("x") + M + stage('T', kFirst) + R + stage('N', kFirst) + R,
         "Occccc",
         {"connect h null", "helo x", "sender <a@example.org>", "rcpt <b@example.net>",
          "rcpt <b@example.net>", "abort", "close"},
         -1},
        {"a sender with 1023 arguments",
         O + C + et::helo("x") + strings(1024, 'M'),
         "Occc",
         {"connect h null", "helo x", "sender " + joined, "abort", "close"},
         -1},
        {"a recipient with 1024 arguments ends the connection",
         O + C + et::helo("x") + M + strings(1025, 'R'),
         "Occc",
         {"connect h null", "helo x", "sender <a@example.org>", "abort", "close"},
         -1,
         {{LOG_ERR, "rec: rcpt[7]: more than 1024 arguments"}}},
    });
}

// The same connection carries a second message after most of these endings. An extra or a missing
// reply to the first message would shift the letters of the second.
TEST(Handlers, BodyAndEndOfMessage) {
    // The recorder notes the size and byte sum of a chunk: the digits are 48 to 57, which add up
    // to 525. Likewise "ab" gives 195 and "cd" 199.
    const std::string ten = "0123456789";
    // The second message starts at M without a new helo, since the end of a message leaves the
    // connection open for another sender. It adds "ccc" to the replies; Q gets none.
    const std::string next = M + R + cmd('E') + Q;
    const Events next_ev = {"sender <a@example.org>", "rcpt <b@example.net>", "eom", "close"};
    // Adds the shared start and the second message around a row's own events, so the row names
    // just what its first message does after the recipient. Rows whose script does not end in next
    // must write their whole list.
    auto msg = [&](std::initializer_list<std::string> rest) {
        Events e = MSG_EV;
        e.insert(e.end(), rest);
        e.insert(e.end(), next_ev.begin(), next_ev.end());
        return e;
    };
    // After a refused or discarded last chunk the first message has no eom event, and r or d is
    // the single reply to E. In the row where eom rejects, the queued result is spent on the first
    // message, so the second still gets c.
    run_cases({
        // The refused last chunk is answered once: the next reply the mail
        // server reads belongs to its next command.
        {"E chunk refused by the body callback",
         MSG_START + cmd('E', ten) + next,
         "Occccrccc",
         msg({"body 10 sum 525"}),
         0,
         {},
         nullptr,
         {{"body", R_REJECT}}},
        {"E chunk discarded by the body callback",
         MSG_START + cmd('E', ten) + next,
         "Occccdccc",
         msg({"body 10 sum 525"}),
         0,
         {},
         nullptr,
         {{"body", R_DISCARD}}},
        {"E chunk accepted, then end of message",
         MSG_START + cmd('E', ten) + next,
         "Occccrccc",
         msg({"body 10 sum 525", "eom"}),
         0,
         {},
         nullptr,
         {{"eom", R_REJECT}}},
        {"E chunk without body callback is dropped",
         MSG_START + cmd('E', ten) + next,
         "Occcccccc",
         msg({"eom"}),
         0,
         {},
         "body"},
        {"E without payload skips the body callback", MSG_START + cmd('E') + next, "Occcccccc", msg({"eom"}),
         0},
        {"E without eom callback",
         MSG_START + cmd('E', ten) + next,
         "Occcccccc",
         {MSG_EV[0], MSG_EV[1], MSG_EV[2], MSG_EV[3], "body 10 sum 525", "sender <a@example.org>",
          "rcpt <b@example.net>", "close"},
         0,
         {},
         "eom"},
        {"B chunks and a skip",
         MSG_START + cmd('B', "ab") + cmd('B', "cd") + cmd('E') + Q,
         "Occccscc",
         {MSG_EV[0], MSG_EV[1], MSG_EV[2], MSG_EV[3], "body 2 sum 195", "body 2 sum 199", "eom", "close"},
         0,
         {},
         nullptr,
         {{"body", R_SKIP}}},
        {"B without callback",
         MSG_START + cmd('B', "ab") + cmd('E') + Q,
         "Occcccc",
         {MSG_EV[0], MSG_EV[1], MSG_EV[2], MSG_EV[3], "eom", "close"},
         0,
         {},
         "body"},
    });
}

// The interface version decides which callbacks run, not which commands are answered: the mail
// server sees the same replies in each case.
TEST(Handlers, UnrecognisedAndDataByInterfaceVersion) {
    struct Case {
        int version;
        Events extra;  // events besides the common ones, in order
    };
    // Nine commands are answered with c: connect, helo, two U, M, R, T, N and E. One U comes
    // without its NUL and the other with it, and both must reach the callback as the same kind of
    // text.
    const std::string script =
        et::opening() + cmd('U', "HELP") + cmd('U', "NOOP\0"_b) + M + R + cmd('T') + cmd('N') + cmd('E') + Q;
    const Case cases[] = {
        {2, {}},
        {3, {"unknown HELP", "unknown NOOP"}},
        {4, {"unknown HELP", "unknown NOOP", "data"}},
        {QLFI_VERSION, {"negotiate", "unknown HELP", "unknown NOOP", "data"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.version);
        et::Recorder rec;
        // The descriptor is used whole, not through without(), because the negotiate callback is
        // part of what is compared.
        filter_desc d = et::recording_desc(c.version);
        auto res = et::run(d, rec, script);
        EXPECT_EQ(res.letters(), std::string("O").append(9, 'c'));
        EXPECT_EQ(res.rc, 0);
        Events seen;
        // Keeps the version-dependent events in their order. A negotiate event carries more text
        // than its name, so it is cut to the bare word.
        for (const auto &e : res.events)
            if (e.rfind("unknown", 0) == 0 || e == "data" || e.rfind("negotiate", 0) == 0)
                seen.push_back(e.rfind("negotiate", 0) == 0 ? "negotiate" : e);
        EXPECT_EQ(seen, c.extra);
    }
}

// Each hook records the slots its callback can see, which shows both when a stage becomes visible
// and when it is dropped.
TEST(Handlers, MacroSlotsFillAndClearStageByStage) {
    et::Recorder rec;
    // The hooks capture the pointer by value; it points to a string literal, so it stays valid
    // after the loop has moved on.
    for (const char *cb : {"connect", "helo", "sender", "rcpt", "data", "eoh", "eom", "close"})
        rec.hooks[cb] = [cb](filter_ctx *ctx) {
            et::current()->events.push_back(std::string(cb) + " sees " + et::slots_text(ctx));
        };
    filter_desc d = without(nullptr);
    // The first C list must be gone by connect, since a later C list takes its slot. The early T
    // list arrives before R and must be cleared by it, so slot 4 is empty in the rcpt event and is
    // filled again by the T list sent after R.
    std::string script =
        et::macros('C', {"old", "1"}) + et::opt() + et::macros('C', {"j", "mx", "{daemon_name}", "d"}) +
        et::connect_u("h") + et::macros('H', {"h", "1"}) + et::helo("x") + et::macros('M', {"m", "2"}) + M +
        et::macros('T', {"early", "0"}) + et::macros('R', {"r", "3"}) + R + et::macros('T', {"t", "4"}) +
        cmd('T') + et::macros('N', {"n", "6"}) + cmd('N') + et::macros('E', {"e", "5"}) + cmd('E') + Q;
    auto res = et::run(d, rec, script);
    EXPECT_EQ(res.letters(), std::string("O").append(7, 'c'));
    const std::string s0 = "0:j=mx,{daemon_name}=d";
    Events sees;
    for (const auto &e : res.events)
        if (e.find(" sees ") != std::string::npos) sees.push_back(e);
    // Slots are listed by index, not by arrival: N is sent before E but has slot 6, while E has
    // slot 5. The earlier slots are still filled at close.
    EXPECT_EQ(sees, (Events{
                        "connect sees " + s0,
                        "helo sees " + s0 + "|1:h=1",
                        "sender sees " + s0 + "|1:h=1|2:m=2",
                        "rcpt sees " + s0 + "|1:h=1|2:m=2|3:r=3",
                        "data sees " + s0 + "|1:h=1|2:m=2|3:r=3|4:t=4",
                        "eoh sees " + s0 + "|1:h=1|2:m=2|3:r=3|4:t=4|6:n=6",
                        "eom sees " + s0 + "|1:h=1|2:m=2|3:r=3|4:t=4|5:e=5|6:n=6",
                        "close sees " + s0 + "|1:h=1|2:m=2|3:r=3|4:t=4|5:e=5|6:n=6",
                    }));
}

// Macro lists get no reply, so their effect is read from the slots at the next connect. A refused
// list neither ends the connection nor disturbs the list already stored.
TEST(Handlers, MacroPayloadsThatReplaceOrAreRefused) {
    struct Case {
        const char *name;
        std::string macros;
        std::string slots;
    };
    // In the expected text a comma separates pairs and an equals sign joins name and value.
    // "j\0v\0k\0" gives "j=v,k", with the last name standing alone, and one empty string gives
    // "0:" with nothing behind it.
    const Case cases[] = {
        {"stage letter and one NUL: one empty string", cmd('D', "C\0"_b), "0:"},
        {"a second list replaces the first", et::macros('C', {"a", "1"}) + et::macros('C', {"b", "2"}),
         "0:b=2"},
        {"unknown stage leaves every slot alone", et::macros('C', {"a", "1"}) + et::macros('X', {"n", "v"}),
         "0:a=1"},
        {"stage letter alone is refused", et::macros('C', {"a", "1"}) + cmd('D', "C"), "0:a=1"},
        {"string without its NUL is not listed", cmd('D', "Cj\0host"_b), "0:j"},
        {"value missing at the end", cmd('D', "Cj\0v\0k\0"_b), "0:j=v,k"},
        {"no NUL after the stage letter is refused", et::macros('C', {"a", "1"}) + cmd('D', "Cxy"), "0:a=1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        et::Recorder rec;
        rec.hooks["connect"] = [](filter_ctx *ctx) { et::current()->events.push_back(et::slots_text(ctx)); };
        filter_desc d = without(nullptr);
        auto res = et::run(d, rec, et::opt() + c.macros + et::connect_u("h"));
        EXPECT_EQ(res.letters(), "Oc");  // macros are never answered
        // Stops the test before the index below could run past the end of a short list.
        ASSERT_GE(res.events.size(), 2u);
        // Entry 0 is the connect event itself; the hook's text comes right after it.
        EXPECT_EQ(res.events[1], c.slots);
    }
}

}  // namespace
