// The filter-side calls inside a real conversation: the engine runs a
// connection on its own thread, a filter written against the public header
// makes its calls from its callbacks, and the test plays the mail server.
#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/context.h"
#include "internal/transport.h"
#include "log_capture.h"
#include "mta_peer.h"

namespace {

using vt::be32;
using vt::Frame;
using vt::strs;

// Compares two records of a conversation: the frames the server side receives, and the notes in
// which the callbacks put what they saw and what their calls returned. The fixture starts
// va_engine on a thread, open_message takes the connection as far as the body, and the tests go on
// from there. notes, counter and engine_rc_ are shared with that thread without a lock, so a test
// has to call finish, which joins it, before reading them. finish waits for the engine to end, so
// the test sends Q first.
constexpr unsigned long kAllActions = 0x1ff;
// More than two frames of 65535 bytes, so the new body needs three.
constexpr size_t kBodySize = 150000;

// What the filter saw and what its calls returned, in order. Written by the
// engine's thread, read by the test after that thread has been joined.
std::vector<std::string> notes;

void note(std::string text) {
    notes.push_back(std::move(text));
}

// A std::string cannot be made from null, and the marker keeps a missing macro apart from one with
// an empty value.
std::string sym(filter_ctx *ctx, const char *name) {
    const char *v = qlfi_getsymval(ctx, name);
    return v == nullptr ? "(none)" : v;
}

const std::string &new_body() {
    static const std::string body = [] {
        std::string b(kBodySize, '\0');
        // 251 does not divide the frame size, so the three frames start with the bytes 0, 24 and
        // 48 and cannot be mistaken for one another. The values include NUL, so a body treated as
        // a C string would be cut short.
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i % 251);
        return b;
    }();
    return body;
}

struct Counter {
    int calls = 0;
};
// Static storage, because f_close leaves its address in the context, which is destroyed only after
// the callbacks are over.
Counter counter;

// Both lists are accepted during negotiation while the modification is refused. The output
// parameters stay untouched: with R_ALL_OPTS the filter takes what the server offers, and the
// reply checked in negotiate carries the same action bits.
int f_negotiate(filter_ctx *ctx, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long *,
                unsigned long *, unsigned long *, unsigned long *) {
    note("negotiate symlist " + std::to_string(qlfi_setsymlist(ctx, MACRO_CONNECT, "j {client_tag}")) + " " +
         std::to_string(qlfi_setsymlist(ctx, MACRO_EOM, "{msg_id}")) + " addheader " +
         std::to_string(qlfi_addheader(ctx, "X-Early", "no")));
    return R_ALL_OPTS;
}

int f_connect(filter_ctx *ctx, char *host, struct sockaddr *) {
    note(std::string("connect ") + host + " j=" + sym(ctx, "j") + " tag=" + sym(ctx, "client_tag") +
         " symlist " + std::to_string(qlfi_setsymlist(ctx, MACRO_HELO, "{tls_version}")));
    counter.calls = 1;
    // The later callbacks use this pointer without a null check, so the connection must not go on
    // as usual if it could not be stored.
    return qlfi_setpriv(ctx, &counter) == 0 ? R_CONTINUE : R_TEMPFAIL;
}

int f_helo(filter_ctx *ctx, char *) {
    static_cast<Counter *>(qlfi_getpriv(ctx))->calls++;
    return R_CONTINUE;
}

int f_sender(filter_ctx *ctx, char **argv) {
    static_cast<Counter *>(qlfi_getpriv(ctx))->calls++;
    note(std::string("sender ") + argv[0] + " mail_addr=" + sym(ctx, "mail_addr") +
         " rcpt_addr=" + sym(ctx, "rcpt_addr") + " msg_id=" + sym(ctx, "msg_id") + " j=" + sym(ctx, "j"));
    return R_CONTINUE;
}

int f_rcpt(filter_ctx *ctx, char **argv) {
    static_cast<Counter *>(qlfi_getpriv(ctx))->calls++;
    note(std::string("rcpt ") + argv[0] + " rcpt_addr=" + sym(ctx, "{rcpt_addr}") + " addheader " +
         std::to_string(qlfi_addheader(ctx, "X-Too-Early", "1")));
    if (std::string(argv[0]) == "<nobody@example.org>") {
        // A failed reply call leads to a verdict other than the one the test waits for, so it
        // shows up as a wrong frame. The branch below does the same with R_CONTINUE.
        if (qlfi_setreply(ctx, "550", "5.1.1", "No such user here") != 0) return R_TEMPFAIL;
        return R_REJECT;
    }
    if (std::string(argv[0]) == "<busy@example.org>") {
        if (qlfi_setmlreply(ctx, "452", "4.2.2", "Mailbox full", "Try again tomorrow", nullptr) != 0)
            return R_CONTINUE;
        return R_TEMPFAIL;
    }
    return R_CONTINUE;
}

int f_eom(filter_ctx *ctx) {
    static_cast<Counter *>(qlfi_getpriv(ctx))->calls++;
    note("eom msg_id=" + sym(ctx, "msg_id") + " i=" + sym(ctx, "{i}") +
         " rcpt_addr=" + sym(ctx, "rcpt_addr") + " j=" + sym(ctx, "{j}") + " symlist " +
         std::to_string(qlfi_setsymlist(ctx, MACRO_EOM, "{i}")));
    const auto &body = new_body();
    // A braced list is evaluated from left to right, so the calls run in the order written and
    // their frames can be compared in that order. The name in the last call has a space and is
    // refused whatever the server granted.
    int results[] = {
        qlfi_addheader(ctx, "X-Filtered", "yes"),
        qlfi_chgheader(ctx, "Subject", 1, "[tagged] hello"),
        qlfi_insheader(ctx, 0, "X-First", "top\n\tfolded"),
        qlfi_addrcpt(ctx, "<copy@example.org>"),
        qlfi_addrcpt_par(ctx, "<dsn@example.org>", "NOTIFY=NEVER"),
        qlfi_delrcpt(ctx, "<bob@example.org>"),
        qlfi_chgfrom(ctx, "<bounce@example.org>", "SIZE=1000"),
        qlfi_replacebody(ctx, reinterpret_cast<const unsigned char *>(body.data()), body.size()),
        qlfi_progress(ctx),
        qlfi_quarantine(ctx, "held for review"),
        qlfi_chgheader(ctx, "Bad Name", 1, "x"),
    };
    std::string r = "eom results";
    for (int v : results) r.append(" ").append(std::to_string(v));
    note(r);
    // Refused calls do not change the verdict: the second test still expects a c at the end,
    // although seven of the eleven calls fail there.
    return R_CONTINUE;
}

int f_close(filter_ctx *ctx) {
    auto *c = static_cast<Counter *>(qlfi_getpriv(ctx));
    // -1 stands for private data that was lost on the way; a real count starts at 1.
    note("close calls=" + std::to_string(c == nullptr ? -1 : c->calls));
    return R_CONTINUE;  // the private data is deliberately left set
}

// Headers, end of headers and body get no callback and stay null. The engine answers these
// commands with c by itself, as open_message expects.
filter_desc make_desc() {
    filter_desc d{};
    d.xxfi_name = "convo";
    d.xxfi_version = QLFI_VERSION;
    d.xxfi_flags = kAllActions;
    d.xxfi_connect = f_connect;
    d.xxfi_helo = f_helo;
    d.xxfi_sender = f_sender;
    d.xxfi_rcpt = f_rcpt;
    d.xxfi_eom = f_eom;
    d.xxfi_close = f_close;
    d.xxfi_negotiate = f_negotiate;
    return d;
}

// One connection: the engine on a thread of its own, as the transport runs it.
class Conversation : public ::testing::Test {
  protected:
    void SetUp() override {
        // Both are reset before the thread starts, because the engine's callbacks write to them.
        notes.clear();
        counter = {};
        desc_ = make_desc();
        auto [fd, peer] = vt::socket_pair();
        ASSERT_GE(fd, 0);
        peer_.emplace(std::move(peer));
        ctx_ = static_cast<filter_ctx *>(std::calloc(1, sizeof(filter_ctx)));
        ASSERT_NE(ctx_, nullptr);
        ctx_->conn_id = 1;
        ctx_->sd = fd;
        ctx_->timeout = 10;
        ctx_->desc = &desc_;
        // The context has to be complete at this point; until the join it is used by the engine
        // alone.
        engine_ = std::thread([this] {
            va_rd_reset();
            engine_rc_ = va_engine(ctx_);
            va_rd_reset();
        });
    }
    void TearDown() override {
        // Closing the server's end comes first, so that an engine still waiting for a command sees
        // the end of the connection and the join does not have to wait for its timeout.
        peer_->close();
        // Not joinable if the test has already called finish.
        if (engine_.joinable()) engine_.join();
        if (ctx_ != nullptr) {
            ctx_->private_data = nullptr;
            va_clr_ctx(ctx_);
        }
    }

    // Waits for the engine to end and destroys the context as the transport
    // does, returning what was logged meanwhile.
    std::vector<std::pair<int, std::string>> finish() {
        engine_.join();
        // Made after the join, so the lines returned are those logged by va_clr_ctx. Unlike
        // TearDown, this path leaves the private data set, which is what brings the warning.
        vt::LogCapture log;
        va_clr_ctx(ctx_);
        ctx_ = nullptr;
        return log.lines();
    }

    // The expected reply repeats the version and the offered actions, has no protocol bits, and
    // ends with the two lists from f_negotiate, each as a stage number, the names and a NUL.
    void negotiate(uint32_t actions) {
        ASSERT_TRUE(peer().send('O', vt::optneg(6, actions, 0)));
        auto o = peer().read();
        ASSERT_TRUE(o.has_value());
        EXPECT_EQ(o->letter, 'O');
        EXPECT_EQ(o->payload, be32(6) + be32(actions) + be32(0) + be32(MACRO_CONNECT) + "j {client_tag}" +
                                  std::string(1, '\0') + be32(MACRO_EOM) + "{msg_id}" + std::string(1, '\0'));
    }

    // Sends a command and expects exactly this one reply.
    void expect_reply(char letter, std::string_view payload, Frame want) {
        SCOPED_TRACE(std::string("command ") + letter);
        ASSERT_TRUE(peer().send(letter, payload));
        auto got = peer().read();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->letter, want.letter);
        EXPECT_EQ(got->payload, want.payload);
    }

    // Reads frames and expects exactly these, in this order. Payloads are
    // compared by size first so that a large body frame fails readably.
    void expect_frames(const std::vector<Frame> &want) {
        for (const auto &w : want) {
            auto got = peer().read();
            ASSERT_TRUE(got.has_value()) << "waiting for '" << w.letter << "'";
            EXPECT_EQ(got->letter, w.letter);
            EXPECT_EQ(got->payload.size(), w.payload.size()) << "frame '" << w.letter << "'";
            EXPECT_TRUE(got->payload == w.payload) << "frame '" << w.letter << "'";
        }
    }

    void macros(char stage, std::initializer_list<std::string_view> words) {
        // Macros get no reply, so nothing is read here and the next frame belongs to the command
        // that follows.
        ASSERT_TRUE(peer().send('D', std::string(1, stage) + strs(words)));
    }

    // Everything up to the end of the headers, with one refused recipient.
    void open_message(uint32_t actions) {
        negotiate(actions);
        macros('C', {"j", "mx.example.org", "{client_tag}", "t-77"});
        // The two bytes after the 4 are the port with the high byte first, 0x0019 = 25. The
        // explicit length is needed because the first byte is NUL and would end a C string at
        // once.
        expect_reply('C',
                     strs({"client.example.net"}) + "4" + std::string("\x00\x19", 2) + strs({"192.0.2.1"}),
                     {'c', ""});
        expect_reply('H', strs({"client.example.net"}), {'c', ""});
        macros('M', {"{mail_addr}", "alice@example.org"});
        expect_reply('M', strs({"<alice@example.org>", "SIZE=10"}), {'c', ""});
        macros('R', {"{rcpt_addr}", "nobody@example.org"});
        // The refusal concerns this recipient only. The next macros for R replace the address, so
        // the end of message sees bob and not nobody.
        expect_reply('R', strs({"<nobody@example.org>"}), {'y', strs({"550 5.1.1 No such user here"})});
        macros('R', {"{rcpt_addr}", "bob@example.org"});
        expect_reply('R', strs({"<bob@example.org>"}), {'c', ""});
        expect_reply('L', strs({"Subject", "hello"}), {'c', ""});
        expect_reply('N', "", {'c', ""});
        expect_reply('B', "old body\r\n", {'c', ""});
    }

    vt::MtaPeer &peer() { return *peer_; }

    filter_desc desc_{};
    filter_ctx *ctx_ = nullptr;
    std::optional<vt::MtaPeer> peer_;
    std::thread engine_;
    int engine_rc_ = -2;
};

TEST_F(Conversation, FilterCallsReachTheMailServer) {
    open_message(kAllActions);
    macros('E', {"{msg_id}", "<123@mx.example.org>", "i", "Q1"});
    ASSERT_TRUE(peer().send('E'));

    // Every modification arrives as its own frame, in call order, before the
    // verdict on the message.
    const std::vector<Frame> want = {
        {'h', strs({"X-Filtered", "yes"})},
        {'m', be32(1) + strs({"Subject", "[tagged] hello"})},
        {'i', be32(0) + strs({"X-First", "top\n\tfolded"})},
        {'+', strs({"<copy@example.org>"})},
        {'2', strs({"<dsn@example.org>", "NOTIFY=NEVER"})},
        {'-', strs({"<bob@example.org>"})},
        {'e', strs({"<bounce@example.org>", "SIZE=1000"})},
        {'b', new_body().substr(0, 65535)},
        {'b', new_body().substr(65535, 65535)},
        {'b', new_body().substr(131070)},
        {'p', ""},
        {'q', strs({"held for review"})},
        {'c', ""},
    };
    expect_frames(want);
    // Index 9 is the third body frame: 150000 - 131070 = 18930.
    EXPECT_EQ(want[9].payload.size(), 18930u);

    // A second message: the sender clears the recipient and later stages,
    // the connection's macros stay.
    macros('M', {"{mail_addr}", "carol@example.org"});
    expect_reply('M', strs({"<carol@example.org>"}), {'c', ""});
    macros('R', {"{rcpt_addr}", "busy@example.org"});
    expect_reply('R', strs({"<busy@example.org>"}),
                 {'y', strs({"452-4.2.2 Mailbox full\r\n452 4.2.2 Try again tomorrow"})});
    ASSERT_TRUE(peer().send('Q'));
    // Quit gets no answer, so a frame arriving now would be one too many from the engine.
    EXPECT_TRUE(peer().silent(100));

    auto log = finish();
    EXPECT_EQ(engine_rc_, 0);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].first, LOG_WARNING);
    EXPECT_EQ(log[0].second, "convo: private data not NULL");

    // The count in the last note builds up as connect 1, helo 2, alice 3, nobody 4, bob 5, end of
    // message 6, carol 7 and busy 8. Alice sees no rcpt_addr because none has arrived yet; carol
    // sees none because the new sender cleared the one left from bob.
    const std::vector<std::string> want_notes = {
        "negotiate symlist 0 0 addheader -1",
        "connect client.example.net j=mx.example.org tag=t-77 symlist -1",
        "sender <alice@example.org> mail_addr=alice@example.org rcpt_addr=(none) msg_id=(none) "
        "j=mx.example.org",
        "rcpt <nobody@example.org> rcpt_addr=nobody@example.org addheader -1",
        "rcpt <bob@example.org> rcpt_addr=bob@example.org addheader -1",
        "eom msg_id=<123@mx.example.org> i=Q1 rcpt_addr=bob@example.org j=mx.example.org symlist -1",
        "eom results 0 0 0 0 0 0 0 0 0 0 -1",
        "sender <carol@example.org> mail_addr=carol@example.org rcpt_addr=(none) msg_id=(none) "
        "j=mx.example.org",
        "rcpt <busy@example.org> rcpt_addr=busy@example.org addheader -1",
        "close calls=8",
    };
    EXPECT_EQ(notes, want_notes);
}

// The mail server grants fewer actions than the filter would use: the calls
// it did not grant fail and send nothing, the granted ones go through.
TEST_F(Conversation, UngrantedModificationsAreRefused) {
    open_message(QLFI_ADDHDRS | QLFI_QUARANTINE);
    // The last piece of the body may come with the end of message itself. It gets no reply of its
    // own, so the first frame back is already the added header.
    ASSERT_TRUE(peer().send('E', "last chunk"));
    const std::vector<Frame> want = {
        {'h', strs({"X-Filtered", "yes"})},
        {'i', be32(0) + strs({"X-First", "top\n\tfolded"})},
        {'p', ""},
        {'q', strs({"held for review"})},
        {'c', ""},
    };
    expect_frames(want);
    ASSERT_TRUE(peer().send('Q'));
    finish();
    EXPECT_EQ(engine_rc_, 0);
    // On a shorter list size() - 2 would wrap around and index far outside it.
    ASSERT_GE(notes.size(), 2u);
    // The last note comes from f_close, so the one before it is from f_eom. The zeros belong to
    // the two calls that add headers, to progress, which needs no grant, and to quarantine.
    EXPECT_EQ(notes[notes.size() - 2], "eom results 0 -1 0 -1 -1 -1 -1 -1 0 0 -1");
}

}  // namespace
