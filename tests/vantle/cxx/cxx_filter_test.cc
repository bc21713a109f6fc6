// C++ filters written against <vantle/filter.hpp>, served in a child process
// and driven over a Unix socket by the tests' mail-server peer: the life of
// the filter objects, the steps a class leaves out, replies, modifications,
// exceptions at the boundary, answers that carry their text, steps that are
// not answered, and the client's address.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

#ifndef CXX_FILTER
#error "CXX_FILTER must name the C++ test filter program"
#endif

namespace {

using vt::be32;
using vt::Frame;
using vt::strs;

const std::string kConnect =
    strs({"client.example.net"}) + "4" + std::string("\x00\x19", 2) + strs({"192.0.2.1"});

// One child filter on a Unix socket, stopped with SIGTERM at the end so
// that its output is complete before it is read.
class Served {
  public:
    explicit Served(const char *mode)
        : conn_("unix:" + dir_.file("f.sock")), child_(CXX_FILTER, {mode, conn_}) {}
    std::optional<vt::MtaPeer> connect() { return vt::MtaPeer::connect_to(conn_); }
    bool wait_for(const std::string &text) { return child_.wait_output(text, 10000); }
    // Every output line beginning with one of the prefixes, after the stop.
    std::vector<std::string> stop_and_lines(std::initializer_list<std::string_view> prefixes) {
        EXPECT_TRUE(child_.signal(SIGTERM));
        EXPECT_EQ(child_.wait_exit(10000), 0) << child_.output();
        std::vector<std::string> out;
        std::string all = child_.output();
        size_t pos = 0;
        while (pos < all.size()) {
            size_t end = all.find('\n', pos);
            if (end == std::string::npos) end = all.size();
            std::string line = all.substr(pos, end - pos);
            for (auto p : prefixes)
                if (line.starts_with(p)) out.push_back(line);
            pos = end + 1;
        }
        return out;
    }
    std::string output() const { return child_.output(); }

  private:
    vt::TempDir dir_;
    std::string conn_;
    vt::Child child_;
};

// Sends one command and checks the one reply it gets (letter 0: none).
void exchange(vt::MtaPeer &peer, char letter, const std::string &payload, Frame want) {
    SCOPED_TRACE(std::string("command ") + letter);
    ASSERT_TRUE(peer.send(letter, payload));
    if (want.letter == 0) return;
    auto got = peer.read();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->letter, want.letter);
    EXPECT_EQ(got->payload, want.payload);
}

void start_message(vt::MtaPeer &peer, const std::string &rcpt) {
    exchange(peer, 'M', strs({"<alice@example.org>"}), {'c', ""});
    exchange(peer, 'R', strs({rcpt}), {'c', ""});
}

void whole_message(vt::MtaPeer &peer) {
    start_message(peer, "<bob@example.org>");
    exchange(peer, 'T', "", {'c', ""});
    exchange(peer, 'L', strs({"Subject", "hello"}), {'c', ""});
    exchange(peer, 'N', "", {'c', ""});
    exchange(peer, 'B', "body\r\n", {'c', ""});
    ASSERT_TRUE(peer.send('E'));
    for (char letter : {'h', 'm', 'c'}) {
        auto f = peer.read();
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->letter, letter);
    }
}

void open_conversation(vt::MtaPeer &peer, bool negotiate = true) {
    if (negotiate) exchange(peer, 'O', vt::optneg(6, 0x1ff, 0), {'O', be32(6) + be32(0x11) + be32(0)});
    exchange(peer, 'C', kConnect, {'c', ""});
    exchange(peer, 'H', strs({"client.example.net"}), {'c', ""});
}

// One object per conversation, made before its first step and destroyed
// exactly once at its end, however the conversation ends; an abort only
// resets the message.
TEST(CxxFilter, OneObjectPerConversation) {
    struct Case {
        const char *name;
        void (*play)(vt::MtaPeer &);
        std::vector<std::string> lifetime;
    };
    const Case cases[] = {
        {"quit",
         [](vt::MtaPeer &p) {
             open_conversation(p);
             whole_message(p);
             exchange(p, 'Q', "", {0, ""});
             EXPECT_TRUE(p.closed());
         },
         {"new #1", "delete #1"}},
        {"dropped connection inside a message",
         [](vt::MtaPeer &p) {
             open_conversation(p);
             start_message(p, "<bob@example.org>");
             p.close();
         },
         {"new #1", "abort #1 rcpts=1", "delete #1"}},
        {"quit, new connection",
         [](vt::MtaPeer &p) {
             open_conversation(p);
             whole_message(p);
             exchange(p, 'K', "", {0, ""});
             open_conversation(p, false);
             whole_message(p);
             exchange(p, 'Q', "", {0, ""});
             EXPECT_TRUE(p.closed());
         },
         {"new #1", "delete #1", "new #2", "delete #2"}},
        {"quit, new connection, then dropped",
         [](vt::MtaPeer &p) {
             open_conversation(p);
             exchange(p, 'K', "", {0, ""});
             p.close();
         },
         {"new #1", "delete #1"}},
        {"abort inside a message",
         [](vt::MtaPeer &p) {
             open_conversation(p);
             start_message(p, "<carol@example.org>");
             exchange(p, 'A', "", {0, ""});
             whole_message(p);
             exchange(p, 'Q', "", {0, ""});
             EXPECT_TRUE(p.closed());
         },
         {"new #1", "abort #1 rcpts=1", "delete #1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Served filter("full");
        auto peer = filter.connect();
        ASSERT_TRUE(peer.has_value());
        c.play(*peer);
        ASSERT_TRUE(filter.wait_for("delete #" + std::to_string(c.lifetime.size() / 2))) << filter.output();
        EXPECT_EQ(filter.stop_and_lines({"new ", "delete ", "abort "}), c.lifetime);
    }
}

// Steps get their arguments as views, replies and modifications reach the
// mail server, and a refused modification says why.
TEST(CxxFilter, StepsRepliesAndModifications) {
    Served filter("full");
    auto peer = filter.connect();
    ASSERT_TRUE(peer.has_value());
    open_conversation(*peer);
    exchange(*peer, 'M', strs({"<alice@example.org>", "SIZE=10", "BODY=8BITMIME"}), {'c', ""});
    exchange(*peer, 'R', strs({"<reject@example.org>"}), {'y', strs({"550 5.7.1 not here"})});
    exchange(*peer, 'R', strs({"<busy@example.org>"}),
             {'y', strs({"452-4.2.2 mailbox full\r\n452 4.2.2 try tomorrow"})});
    exchange(*peer, 'R', strs({"<bob@example.org>"}), {'c', ""});
    exchange(*peer, 'U', strs({"VRFY bob"}), {'r', ""});
    exchange(*peer, 'T', "", {'c', ""});
    exchange(*peer, 'L', strs({"Subject", "hello"}), {'c', ""});
    exchange(*peer, 'N', "", {'c', ""});
    exchange(*peer, 'B', std::string(3000, 'x'), {'c', ""});
    exchange(*peer, 'B', "tail\r\n", {'c', ""});
    std::string eom_macros(1, 'E');  // appended: see Full::tag in cxx_filter.cc
    eom_macros += strs({"i", "Q7"});
    ASSERT_TRUE(peer->send('D', eom_macros));
    ASSERT_TRUE(peer->send('E'));
    const std::vector<Frame> want = {
        {'h', strs({"X-Rcpts", "1"})},
        {'m', be32(1) + strs({"Subject", "[seen] hello"})},
        {'c', ""},
    };
    for (const Frame &w : want) {
        auto got = peer->read();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, w);
    }
    exchange(*peer, 'Q', "", {0, ""});
    EXPECT_TRUE(peer->closed());
    ASSERT_TRUE(filter.wait_for("delete #1"));
    EXPECT_EQ(filter.stop_and_lines({"connect", "helo", "mail", "header", "unknown", "eom", "refused"}),
              (std::vector<std::string>{
                  "connect #1 client.example.net addr",
                  "helo #1 client.example.net",
                  "mail #1 <alice@example.org> [SIZE=10] [BODY=8BITMIME]",
                  "unknown #1 VRFY bob",
                  "header #1 Subject=hello",
                  "eom #1 rcpts=1 body=3006 i=Q7",
                  "refused 1 quarantine refused: the filter did not declare the action it needs",
              }));
}

// Whatever a step throws is logged with its text and answered as a
// temporary failure; the conversation and its object go on.
TEST(CxxFilter, ExceptionsBecomeTemporaryFailures) {
    struct Case {
        const char *rcpt;
        const char *logged;
    };
    const Case cases[] = {
        {"<throw@example.org>", "log 3 cxx: on_rcpt: exception: no route for <throw@example.org>"},
        {"<throw-int@example.org>", "log 3 cxx: on_rcpt: exception: not a std::exception"},
        {"<early@example.org>",
         "log 3 cxx: on_rcpt: exception: add_header refused: modifications belong in on_eom"},
    };
    Served filter("full");
    auto peer = filter.connect();
    ASSERT_TRUE(peer.has_value());
    open_conversation(*peer);
    exchange(*peer, 'M', strs({"<alice@example.org>"}), {'c', ""});
    for (const Case &c : cases) exchange(*peer, 'R', strs({c.rcpt}), {'t', ""});
    exchange(*peer, 'R', strs({"<bob@example.org>"}), {'c', ""});
    exchange(*peer, 'Q', "", {0, ""});
    ASSERT_TRUE(filter.wait_for("delete #1"));
    auto lines = filter.stop_and_lines({"log ", "new ", "delete "});
    std::vector<std::string> want = {"new #1"};
    for (const Case &c : cases) want.emplace_back(c.logged);
    want.emplace_back("delete #1");
    // The library's own lines reach the same log function.
    want.emplace_back("log 6 cxx: signal 15: finishing live connections");
    EXPECT_EQ(lines, want);
}

// A class that defines only some steps asks the mail server to leave out
// the others where it offers that, and otherwise they are answered
// "continue" by the library: the negotiation is never refused.
TEST(CxxFilter, StepsNotDefinedAreLeftOutOrAnswered) {
    // on_rcpt and on_eom only: every other step's bit, where offered.
    constexpr uint32_t kLeftOut = 0x1 | 0x2 | 0x4 | 0x10 | 0x20 | 0x40 | 0x100 | 0x200;
    struct Case {
        const char *name;
        uint32_t offered;
        uint32_t asked;
    };
    const Case cases[] = {
        {"every step may be left out", 0x3ff, kLeftOut},
        {"connect and helo may be left out", 0x3, 0x3},
        {"nothing may be left out", 0x1000, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Served filter("sparse");
        auto peer = filter.connect();
        ASSERT_TRUE(peer.has_value());
        exchange(*peer, 'O', vt::optneg(6, 0x1ff, c.offered), {'O', be32(6) + be32(0) + be32(c.asked)});
        if (c.asked != 0) continue;
        // Sent anyway, every step is answered; only the defined ones reach
        // the object.
        exchange(*peer, 'C', kConnect, {'c', ""});
        exchange(*peer, 'H', strs({"client.example.net"}), {'c', ""});
        exchange(*peer, 'M', strs({"<alice@example.org>"}), {'c', ""});
        exchange(*peer, 'R', strs({"<bob@example.org>"}), {'c', ""});
        exchange(*peer, 'U', strs({"HELP"}), {'c', ""});
        exchange(*peer, 'T', "", {'c', ""});
        exchange(*peer, 'L', strs({"Subject", "x"}), {'c', ""});
        exchange(*peer, 'N', "", {'c', ""});
        exchange(*peer, 'B', "body", {'c', ""});
        exchange(*peer, 'E', "", {'a', ""});
        exchange(*peer, 'Q', "", {0, ""});
        EXPECT_TRUE(peer->closed());
        ASSERT_TRUE(filter.wait_for("refused"));
        EXPECT_EQ(filter.stop_and_lines({"rcpt", "refused"}),
                  (std::vector<std::string>{
                      "rcpt <bob@example.org>",
                      "refused 1 add_header refused: the filter did not declare the action it needs",
                  }));
    }
}

// The options reply with the given flags and no actions.
std::string options_reply(uint32_t flags) {
    return be32(6) + be32(0) + be32(flags);
}

// A verdict and its text travel together; a text that does not fit its
// verdict is refused as the step's failure rather than kept for a later one.
TEST(CxxFilter, AnswersCarryTheirReplyText) {
    Served filter("answers");
    auto peer = filter.connect();
    ASSERT_TRUE(peer.has_value());
    exchange(*peer, 'O', vt::optneg(6, 0x1ff, 0), {'O', options_reply(0)});
    exchange(*peer, 'C', kConnect, {'c', ""});
    // The factory's settings reached the object.
    exchange(*peer, 'H', strs({"banned.example.net"}), {'y', strs({"550 5.7.1 go away"})});
    exchange(*peer, 'H', strs({"client.example.net"}), {'c', ""});
    exchange(*peer, 'M', strs({"<alice@example.org>"}), {'c', ""});
    struct Case {
        const char *rcpt;
        Frame want;
    };
    const Case cases[] = {
        {"<unknown@example.org>", {'y', strs({"550 5.1.1 no such user"})}},
        {"<full@example.org>", {'y', strs({"452-4.2.2 mailbox full\r\n452 4.2.2 try tomorrow"})}},
        {"<wrong-code@example.org>", {'t', ""}},
        {"<second@example.org>", {'r', ""}},
        {"<bob@example.org>", {'c', ""}},
    };
    for (const Case &c : cases) exchange(*peer, 'R', strs({c.rcpt}), c.want);
    exchange(*peer, 'Q', "", {0, ""});
    EXPECT_TRUE(peer->closed());
    ASSERT_TRUE(filter.wait_for("connect "));
    EXPECT_EQ(filter.stop_and_lines({"log 3"}),
              (std::vector<std::string>{
                  "log 3 cxx: on_rcpt: exception: reject: the reply code is three digits beginning with 5"}));
}

// Steps returning void are negotiated as not answered where the mail server
// offers that, and answered "continue" by the library where it does not. An
// exception in one is answered at the conversation's next answered step (at
// the latest the end of the message), as a temporary failure, and the reply
// text it set goes nowhere.
TEST(CxxFilter, StepsReturningVoidAreNotAnswered) {
    constexpr uint32_t kLeftOut = 0x200 | 0x100 | 0x40;        // on_data, on_unknown, on_eoh
    constexpr uint32_t kUnanswered = 0x4000 | 0x80 | 0x80000;  // on_mail, on_header, on_body
    struct Case {
        const char *name;
        uint32_t offered;
        uint32_t asked;
        char void_reply;  // what a void step gets: 0 for nothing
    };
    const Case cases[] = {
        {"the mail server need not wait", 0x3ff | 0xff080, kLeftOut | kUnanswered, 0},
        {"the mail server waits for every answer", 0x3ff & ~0x80u, kLeftOut, 'c'},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Frame void_step{c.void_reply, ""};
        Served filter("answers");
        auto peer = filter.connect();
        ASSERT_TRUE(peer.has_value());
        exchange(*peer, 'O', vt::optneg(6, 0x1ff, c.offered), {'O', options_reply(c.asked)});
        exchange(*peer, 'C', kConnect, {'c', ""});
        exchange(*peer, 'H', strs({"client.example.net"}), {'c', ""});
        exchange(*peer, 'M', strs({"<throw@example.org>"}), void_step);
        exchange(*peer, 'R', strs({"<bob@example.org>"}), {'t', ""});
        exchange(*peer, 'R', strs({"<second@example.org>"}), {'r', ""});
        exchange(*peer, 'R', strs({"<carol@example.org>"}), {'c', ""});
        exchange(*peer, 'L', strs({"Subject", "hello"}), void_step);
        exchange(*peer, 'L', strs({"X-Throw", "1"}), void_step);
        exchange(*peer, 'L', strs({"To", "carol"}), void_step);
        exchange(*peer, 'N', "", {'c', ""});
        exchange(*peer, 'B', "body\r\n", void_step);
        exchange(*peer, 'E', "", {'t', ""});
        exchange(*peer, 'Q', "", {0, ""});
        EXPECT_TRUE(peer->closed());
        ASSERT_TRUE(filter.wait_for("eom "));
        EXPECT_EQ(
            filter.stop_and_lines({"log 3", "eom "}),
            (std::vector<std::string>{
                "log 3 cxx: on_mail: exception: sender lookup failed",
                "log 3 cxx: on_rcpt: answered as a temporary failure: an earlier step not answered failed",
                "log 3 cxx: on_header: exception: header step failed",
                "eom headers=2",
                "log 3 cxx: on_eom: answered as a temporary failure: an earlier step not answered failed",
            }));
    }
}

// on_connect gets the client's address as a vantle::address: its family,
// text, port and whether it is loopback.
TEST(CxxFilter, ClientAddressIsTyped) {
    struct Case {
        char family;
        std::string port;
        const char *text;
        const char *seen;
    };
    std::vector<Case> cases = {
        {'4', std::string("\x00\x19", 2), "192.0.2.1", "inet [192.0.2.1] 25"},
        {'4', std::string("\x00\x00", 2), "127.0.0.9", "inet [127.0.0.9] 0 loopback"},
        {'L', std::string("\x00\x00", 2), "/run/client.sock", "local [/run/client.sock] 0"},
        {'U', "", nullptr, "none [] 0"},
    };
    if (CXX_INET6) {
        cases.push_back({'6', std::string("\x02\x4b", 2), "2001:db8::7", "inet6 [2001:db8::7] 587"});
        cases.push_back({'6', std::string("\x00\x19", 2), "::1", "inet6 [::1] 25 loopback"});
        cases.push_back(
            {'6', std::string("\x00\x19", 2), "::ffff:127.0.0.2", "inet6 [::ffff:127.0.0.2] 25 loopback"});
    }
    Served filter("answers");
    std::vector<std::string> want;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seen);
        auto peer = filter.connect();
        ASSERT_TRUE(peer.has_value());
        exchange(*peer, 'O', vt::optneg(6, 0x1ff, 0), {'O', options_reply(0)});
        std::string payload = strs({"client.example.net"}) + c.family;
        if (c.text != nullptr) payload += c.port + strs({c.text});
        exchange(*peer, 'C', payload, {'c', ""});
        exchange(*peer, 'Q', "", {0, ""});
        EXPECT_TRUE(peer->closed());
        want.push_back(std::string("connect client.example.net ") + c.seen);
        ASSERT_TRUE(filter.wait_for(want.back())) << filter.output();
    }
    EXPECT_EQ(filter.stop_and_lines({"connect "}), want);
}

}  // namespace
