// The filter-side calls on a context made by hand, as the transport makes
// one, with the mail server's end of a socket pair reading what they send.
#include <gtest/gtest.h>
#include <signal.h>
#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/context.h"
#include "log_capture.h"
#include "mta_peer.h"

namespace {

using vt::be32;
using vt::Frame;
using vt::strs;

// Calls the qlfi_ functions directly, with no engine running, and checks the return value, the
// frame that reaches the peer and what the context holds afterwards. The Calls fixture builds a
// context in which the modifications in mod_cases are allowed; a test then takes away one thing,
// such as the state, an action bit or a valid argument, so that a refusal has a single cause.
// set_slot stands in for macros sent by a server. A test that destroys the context itself must set
// ctx_ to null, because TearDown would otherwise clear it again.
constexpr unsigned long kAllActions = QLFI_ADDHDRS | QLFI_CHGBODY | QLFI_ADDRCPT | QLFI_DELRCPT |
                                      QLFI_CHGHDRS | QLFI_QUARANTINE | QLFI_CHGFROM | QLFI_ADDRCPT_PAR |
                                      QLFI_SETSYMLIST;

class Calls : public ::testing::Test {
  protected:
    // The zeroed block starts with no reply, macros, symbol lists or private data, and several
    // tests count on these being null. Releasing it is left to va_clr_ctx, so no test frees it.
    void SetUp() override {
        desc_.xxfi_name = "unit";
        auto [fd, peer] = vt::socket_pair();
        ASSERT_GE(fd, 0);
        peer_.emplace(std::move(peer));
        ctx_ = static_cast<filter_ctx *>(std::calloc(1, sizeof(filter_ctx)));
        ASSERT_NE(ctx_, nullptr);
        ctx_->conn_id = 7;
        ctx_->sd = fd;
        ctx_->timeout = 5;
        ctx_->desc = &desc_;
        // Modifications are accepted in this state only, so their tests need no further setup. A
        // test of qlfi_setsymlist has to move to STATE_OPTIONS first.
        ctx_->state = STATE_EOM;
        ctx_->actions = kAllActions;
    }
    void TearDown() override {
        // Null means that the test has already destroyed the context.
        if (ctx_ != nullptr) {
            // va_clr_ctx warns about private data that is still set, so a pointer left by a test
            // is dropped first.
            ctx_->private_data = nullptr;
            va_clr_ctx(ctx_);
        }
    }

    // Fills a macro slot the way the engine does: one buffer of
    // "name\0value\0..." and an array of pointers into it.
    void set_slot(int slot, std::initializer_list<std::string_view> words) {
        // As the engine keeps a slot: the list, then the bytes, in one block.
        std::string payload = strs(words);
        // The one extra pointer stays zero from calloc and ends the list. With 8-byte pointers,
        // the words i and data give 3 * 8 = 24 bytes of list, followed by 7 bytes of text.
        size_t list_bytes = (words.size() + 1) * sizeof(char *);
        auto **list = static_cast<char **>(std::calloc(1, list_bytes + payload.size()));
        ASSERT_TRUE(list != nullptr);
        char *buf = reinterpret_cast<char *>(list) + list_bytes;
        std::memcpy(buf, payload.data(), payload.size());
        size_t at = 0;
        for (size_t i = 0; i < words.size(); ++i) {
            // The pointers lead into the same block, so freeing the list releases the words too.
            // For i and data the entries are buf + 0 and buf + 2.
            list[i] = buf + at;
            at += std::strlen(buf + at) + 1;
        }
        va_clr_macros(ctx_, slot);  // also empties the later slots; tests fill in order
        // From here on the block belongs to the context, and clearing the slot or the context
        // releases it.
        ctx_->macro_lists[slot] = list;
    }

    vt::MtaPeer &peer() { return *peer_; }

    filter_desc desc_{};
    filter_ctx *ctx_ = nullptr;
    // Empty until SetUp has its socket pair, so peer() must not be used before that.
    std::optional<vt::MtaPeer> peer_;
};

// ---------------------------------------------------------------------------
// Message modifications

struct ModCase {
    const char *name;
    // A plain function pointer: the lambdas in the tables can capture nothing and get the context
    // as their argument.
    int (*call)(filter_ctx *);
    unsigned long action;  // 0: no action needed
    char letter;
    // The bytes that follow the command letter. A std::string holds them because they include NUL
    // bytes.
    std::string payload;
};

// The rows fix the format of the frames. The commands m and i carry a 32-bit index in front of the
// words. A null value given to chgheader deletes the header and goes out as an empty word, while
// null arguments to addrcpt_par or chgfrom are left out, so one word is sent instead of two. The
// large index spells out its four bytes by hand, which pins the byte order without relying on
// be32. The vector is static, so the returned reference stays valid.
const std::vector<ModCase> &mod_cases() {
    static const std::vector<ModCase> cases = {
        {"addheader", [](filter_ctx *c) { return qlfi_addheader(c, "X-Spam", "yes"); }, QLFI_ADDHDRS, 'h',
         strs({"X-Spam", "yes"})},
        {"addheader folded", [](filter_ctx *c) { return qlfi_addheader(c, "X-Long", "one\n\ttwo\n three"); },
         QLFI_ADDHDRS, 'h', strs({"X-Long", "one\n\ttwo\n three"})},
        {"addheader empty value", [](filter_ctx *c) { return qlfi_addheader(c, "X-Empty", ""); },
         QLFI_ADDHDRS, 'h', strs({"X-Empty", ""})},
        {"chgheader", [](filter_ctx *c) { return qlfi_chgheader(c, "Subject", 2, "[spam] hi"); },
         QLFI_CHGHDRS, 'm', be32(2) + strs({"Subject", "[spam] hi"})},
        {"chgheader delete", [](filter_ctx *c) { return qlfi_chgheader(c, "Received", 1, nullptr); },
         QLFI_CHGHDRS, 'm', be32(1) + strs({"Received", ""})},
        {"insheader", [](filter_ctx *c) { return qlfi_insheader(c, 0, "X-First", "1"); }, QLFI_ADDHDRS, 'i',
         be32(0) + strs({"X-First", "1"})},
        {"insheader large index", [](filter_ctx *c) { return qlfi_insheader(c, 0x01020304, "X-I", "v"); },
         QLFI_ADDHDRS, 'i', std::string("\x01\x02\x03\x04", 4) + strs({"X-I", "v"})},
        {"addrcpt", [](filter_ctx *c) { return qlfi_addrcpt(c, "<bob@example.org>"); }, QLFI_ADDRCPT, '+',
         strs({"<bob@example.org>"})},
        {"addrcpt_par",
         [](filter_ctx *c) { return qlfi_addrcpt_par(c, "<bob@example.org>", "NOTIFY=NEVER"); },
         QLFI_ADDRCPT_PAR, '2', strs({"<bob@example.org>", "NOTIFY=NEVER"})},
        {"addrcpt_par no args",
         [](filter_ctx *c) { return qlfi_addrcpt_par(c, "<bob@example.org>", nullptr); }, QLFI_ADDRCPT_PAR,
         '2', strs({"<bob@example.org>"})},
        {"delrcpt", [](filter_ctx *c) { return qlfi_delrcpt(c, "<eve@example.org>"); }, QLFI_DELRCPT, '-',
         strs({"<eve@example.org>"})},
        {"chgfrom", [](filter_ctx *c) { return qlfi_chgfrom(c, "<new@example.org>", "SIZE=100"); },
         QLFI_CHGFROM, 'e', strs({"<new@example.org>", "SIZE=100"})},
        {"chgfrom no args", [](filter_ctx *c) { return qlfi_chgfrom(c, "<>", nullptr); }, QLFI_CHGFROM, 'e',
         strs({"<>"})},
        {"replacebody",
         [](filter_ctx *c) { return qlfi_replacebody(c, (const unsigned char *)"new\r\nbody", 9); },
         QLFI_CHGBODY, 'b', "new\r\nbody"},
        {"replacebody empty", [](filter_ctx *c) { return qlfi_replacebody(c, nullptr, 0); }, QLFI_CHGBODY,
         'b', ""},
        {"progress", [](filter_ctx *c) { return qlfi_progress(c); }, 0, 'p', ""},
        {"quarantine", [](filter_ctx *c) { return qlfi_quarantine(c, "held for review"); }, QLFI_QUARANTINE,
         'q', strs({"held for review"})},
    };
    return cases;
}

// Each frame is read before the next call, so a row starts with an empty socket. progress and a
// null body of length 0 must produce a frame as well, with an empty payload.
TEST_F(Calls, EachModificationSendsItsFrame) {
    for (const auto &c : mod_cases()) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.call(ctx_), 0);
        auto got = peer().read(2000);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->letter, c.letter);
        EXPECT_EQ(got->payload, c.payload);
        EXPECT_TRUE(peer().silent(20)) << "one call, one frame";
    }
}

// Only the action a call needs: every other bit may be missing.
TEST_F(Calls, ModificationNeedsOnlyItsOwnAction) {
    for (const auto &c : mod_cases()) {
        SCOPED_TRACE(c.name);
        // The row's own bit is the only one set. For progress this is 0, so that call has to work
        // with no action granted at all.
        ctx_->actions = c.action;
        ASSERT_EQ(c.call(ctx_), 0);
        auto got = peer().read(2000);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->letter, c.letter);
    }
}

TEST_F(Calls, ModificationRefusedWithoutItsAction) {
    for (const auto &c : mod_cases()) {
        // progress needs no bit, so there is nothing to take away and the call would succeed.
        if (c.action == 0) continue;
        SCOPED_TRACE(c.name);
        // Clearing a single bit catches a call that tests the wrong one: addrcpt_par has to fail
        // without QLFI_ADDRCPT_PAR although QLFI_ADDRCPT is still granted.
        ctx_->actions = kAllActions & ~c.action;
        EXPECT_EQ(c.call(ctx_), -1);
        EXPECT_TRUE(peer().silent(20));
    }
}

TEST_F(Calls, ModificationRefusedOutsideEndOfMessage) {
    // STATE_EOM is left out, as the calls succeed there. progress is in the table too, so the rule
    // about the state holds for it even though it needs no action.
    for (int state :
         {STATE_INIT, STATE_OPTIONS, STATE_CONNECT, STATE_HELO, STATE_SENDER, STATE_RCPT, STATE_DATA,
          STATE_HEADER, STATE_EOH, STATE_BODY, STATE_QUIT, STATE_ABORT, STATE_UNRECOGNISED}) {
        ctx_->state = state;
        for (const auto &c : mod_cases()) {
            SCOPED_TRACE(std::string(c.name) + " in state " + std::to_string(state));
            EXPECT_EQ(c.call(ctx_), -1);
        }
    }
    // One check covers both loops: nothing reads in between, so a frame sent by an earlier call
    // would still be waiting here.
    EXPECT_TRUE(peer().silent(50));
}

TEST_F(Calls, ModificationRefusedWithoutContextOrDescriptor) {
    for (const auto &c : mod_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(nullptr), -1);
    }
    // State and actions still allow the calls, so the refusals that follow come from the missing
    // descriptor alone.
    ctx_->desc = nullptr;
    for (const auto &c : mod_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(ctx_), -1);
    }
    // Put back so that TearDown hands va_clr_ctx a context like the one SetUp made.
    ctx_->desc = &desc_;
    EXPECT_TRUE(peer().silent(50));
}

// A refused call sends nothing, so a row needs no expected frame, only a name for the trace and
// the call.
struct BadArgs {
    const char *name;
    int (*call)(filter_ctx *);
};

TEST_F(Calls, BadArgumentsAreRefusedAndNothingIsSent) {
    // State and actions are right here, so only the argument can cause a refusal. In a header
    // value LF is accepted only as a fold, before a space or tab: LF and tab pass in mod_cases, LF
    // and Bcc fail here, and CR fails even in front of a fold. An empty sender fails while a pair
    // of empty angle brackets passes there. A null body fails with length 3 but passes with length
    // 0.
    static const BadArgs cases[] = {
        {"header name NULL", [](filter_ctx *c) { return qlfi_addheader(c, nullptr, "v"); }},
        {"header name empty", [](filter_ctx *c) { return qlfi_addheader(c, "", "v"); }},
        {"header name colon", [](filter_ctx *c) { return qlfi_addheader(c, "X-A:B", "v"); }},
        {"header name space", [](filter_ctx *c) { return qlfi_addheader(c, "X A", "v"); }},
        {"header name tab", [](filter_ctx *c) { return qlfi_addheader(c, "X\tA", "v"); }},
        {"header name LF", [](filter_ctx *c) { return qlfi_addheader(c, "X-A\nBcc", "v"); }},
        {"header name control", [](filter_ctx *c) { return qlfi_addheader(c, "X-\x01", "v"); }},
        {"header name DEL", [](filter_ctx *c) { return qlfi_addheader(c, "X-\x7f", "v"); }},
        {"header name 8-bit", [](filter_ctx *c) { return qlfi_addheader(c, "X-\xc3\xa9", "v"); }},
        {"header value NULL", [](filter_ctx *c) { return qlfi_addheader(c, "X-A", nullptr); }},
        {"header value CRLF", [](filter_ctx *c) { return qlfi_addheader(c, "X-A", "v\r\nBcc: x"); }},
        {"header value CR", [](filter_ctx *c) { return qlfi_addheader(c, "X-A", "v\rw"); }},
        {"header value bare LF", [](filter_ctx *c) { return qlfi_addheader(c, "X-A", "v\nBcc: x"); }},
        {"header value trailing LF", [](filter_ctx *c) { return qlfi_addheader(c, "X-A", "v\n"); }},
        {"header value folded CR", [](filter_ctx *c) { return qlfi_addheader(c, "X-A", "v\r\n w"); }},
        {"chgheader negative index", [](filter_ctx *c) { return qlfi_chgheader(c, "Subject", -1, "v"); }},
        {"chgheader bad name", [](filter_ctx *c) { return qlfi_chgheader(c, "Sub ject", 1, "v"); }},
        {"chgheader bad value", [](filter_ctx *c) { return qlfi_chgheader(c, "Subject", 1, "v\n"); }},
        {"insheader negative index", [](filter_ctx *c) { return qlfi_insheader(c, -5, "X-A", "v"); }},
        {"insheader NULL name", [](filter_ctx *c) { return qlfi_insheader(c, 0, nullptr, "v"); }},
        {"insheader bad value", [](filter_ctx *c) { return qlfi_insheader(c, 0, "X-A", "a\r\nb"); }},
        {"addrcpt NULL", [](filter_ctx *c) { return qlfi_addrcpt(c, nullptr); }},
        {"addrcpt empty", [](filter_ctx *c) { return qlfi_addrcpt(c, ""); }},
        {"addrcpt CRLF", [](filter_ctx *c) { return qlfi_addrcpt(c, "<a@b>\r\nRCPT TO:<c@d>"); }},
        {"addrcpt_par NULL", [](filter_ctx *c) { return qlfi_addrcpt_par(c, nullptr, "A=B"); }},
        {"addrcpt_par args LF", [](filter_ctx *c) { return qlfi_addrcpt_par(c, "<a@b>", "A=B\nC"); }},
        {"delrcpt empty", [](filter_ctx *c) { return qlfi_delrcpt(c, ""); }},
        {"delrcpt NULL", [](filter_ctx *c) { return qlfi_delrcpt(c, nullptr); }},
        {"chgfrom NULL", [](filter_ctx *c) { return qlfi_chgfrom(c, nullptr, nullptr); }},
        {"chgfrom empty", [](filter_ctx *c) { return qlfi_chgfrom(c, "", "SIZE=1"); }},
        {"chgfrom args CR", [](filter_ctx *c) { return qlfi_chgfrom(c, "<a@b>", "SIZE=1\r"); }},
        {"quarantine NULL", [](filter_ctx *c) { return qlfi_quarantine(c, nullptr); }},
        {"quarantine empty", [](filter_ctx *c) { return qlfi_quarantine(c, ""); }},
        {"quarantine LF", [](filter_ctx *c) { return qlfi_quarantine(c, "a\nb"); }},
        {"replacebody NULL bytes", [](filter_ctx *c) { return qlfi_replacebody(c, nullptr, 3); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(ctx_), -1);
    }
    EXPECT_TRUE(peer().silent(50));
}

// A body larger than one frame goes out in pieces of at most 65535 bytes,
// in order and without a byte lost.
TEST_F(Calls, LargeBodyIsSplitIntoFrames) {
    std::string body(150000, '\0');
    // The letters repeat every 26 bytes, and 65535 leaves a remainder of 15, so the second frame
    // starts with p and the third with e. Frames in the wrong order or a lost byte therefore
    // change the joined text.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    // Neither 0 nor -1, so a result that was never assigned cannot pass for success or for a
    // refusal.
    int rc = -2;
    // The frames exceed what the socket buffers hold, so the peer reads
    // while the call writes.
    std::thread writer([&] {
        rc = qlfi_replacebody(ctx_, reinterpret_cast<const unsigned char *>(body.data()), body.size());
    });
    std::vector<Frame> frames;
    for (int i = 0; i < 3; ++i) {
        auto f = peer().read(5000);
        // A failed read only leaves the loop. An ASSERT here would return while the thread is
        // still joinable, and destroying a joinable std::thread ends the whole process.
        if (!f) break;
        frames.push_back(std::move(*f));
    }
    // After the join rc, which the other thread wrote, can be read without a race.
    writer.join();
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].payload.size(), 65535u);
    EXPECT_EQ(frames[1].payload.size(), 65535u);
    // The rest after two full frames: 150000 - 2 * 65535 = 18930.
    EXPECT_EQ(frames[2].payload.size(), 18930u);
    std::string joined;
    for (const auto &f : frames) {
        EXPECT_EQ(f.letter, 'b');
        joined += f.payload;
    }
    // Compared as a plain condition, so that a failure does not print two strings of 150000 bytes.
    EXPECT_TRUE(joined == body);
    EXPECT_TRUE(peer().silent(50));
}

// The boundary case: a body that fills a frame to its last byte must not be followed by an empty
// second frame, which the silence check at the end would catch.
TEST_F(Calls, BodyOfExactlyOneFrameIsOneFrame) {
    std::string body(65535, 'x');
    int rc = -2;
    // One full frame may also be more than the socket buffer takes at once, so the call runs
    // beside the reader here too.
    std::thread writer([&] {
        rc = qlfi_replacebody(ctx_, reinterpret_cast<const unsigned char *>(body.data()), body.size());
    });
    auto f = peer().read(5000);
    // The join comes before the ASSERT below, which may leave the test.
    writer.join();
    EXPECT_EQ(rc, 0);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->payload.size(), 65535u);
    EXPECT_TRUE(peer().silent(50));
}

// A write that cannot reach the server is a failure, not a success.
TEST_F(Calls, ModificationReportsAFailedWrite) {
    // By default SIGPIPE kills a process that writes to a socket whose far end is closed. With the
    // signal ignored such a write returns an error instead, which the calls have to pass on as -1.
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    peer().close();
    EXPECT_EQ(qlfi_addheader(ctx_, "X-A", "v"), -1);
    EXPECT_EQ(qlfi_replacebody(ctx_, reinterpret_cast<const unsigned char *>("abc"), 3), -1);
    // The signal's action belongs to the whole process, so the earlier one goes back for the tests
    // that follow.
    sigaction(SIGPIPE, &old, nullptr);
}

// ---------------------------------------------------------------------------
// Reply texts

struct ReplyCase {
    // Exactly three digits, the first of them 4 or 5. Success codes such as 250 are refused.
    const char *rcode;
    // Its first digit must equal that of rcode. Null or empty leaves it out of the text.
    const char *xcode;
    // May be null or empty, and then no space is left at the end: 421 without the other two gives
    // just 421.
    const char *message;
    const char *want;  // nullptr: refused
};

TEST_F(Calls, SetReplyValidatesAndBuildsTheText) {
    // The second and third parts of the enhanced code take one to three digits each, so 5.123.456
    // passes and 5.1234.1 fails. A line break in the message is refused even at its end, because
    // this call builds a single line; replies of several lines go through qlfi_setmlreply.
    static const ReplyCase cases[] = {
        {"550", "5.7.1", "Go away", "550 5.7.1 Go away"},
        {"451", "4.3.0", "Try again later", "451 4.3.0 Try again later"},
        {"553", "5.123.456", "x", "553 5.123.456 x"},
        {"550", nullptr, "No such user", "550 No such user"},
        {"550", "5.1.1", nullptr, "550 5.1.1"},
        {"421", nullptr, nullptr, "421"},
        {"550", "", "", "550"},
        {"599", "5.0.0", "top of range", "599 5.0.0 top of range"},
        {"250", "2.0.0", "ok", nullptr},
        {"350", nullptr, "x", nullptr},
        {"55", nullptr, "x", nullptr},
        {"5500", nullptr, "x", nullptr},
        {"5a0", nullptr, "x", nullptr},
        {" 550", nullptr, "x", nullptr},
        {"", nullptr, "x", nullptr},
        {nullptr, nullptr, "x", nullptr},
        {"550", "4.7.1", "class differs", nullptr},
        {"450", "5.7.1", "class differs", nullptr},
        {"550", "5.7", "x", nullptr},
        {"550", "5.1234.1", "x", nullptr},
        {"550", "5.1.1234", "x", nullptr},
        {"550", "5..1", "x", nullptr},
        {"550", "5.1.", "x", nullptr},
        {"550", "5.1.1.", "x", nullptr},
        {"550", "55.1.1", "x", nullptr},
        {"550", "5.1.1 ", "x", nullptr},
        {"550", "5.a.1", "x", nullptr},
        {"550", "5.1.1\r\n250", "x", nullptr},
        {"550", "5.7.1", "line\r\n250 2.0.0 forged", nullptr},
        {"550", "5.7.1", "bare\nLF", nullptr},
        {"550", "5.7.1", "bare\rCR", nullptr},
        {"550", "5.7.1", "trailing\n", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.rcode ? c.rcode : "(null)") + " " + (c.xcode ? c.xcode : "(null)") + " " +
                     (c.message ? c.message : "(null)"));
        // A known text goes in first, so that a refused call can be told from one that cleared the
        // reply or replaced it.
        ASSERT_EQ(qlfi_setreply(ctx_, "500", nullptr, "before"), 0);
        int rc = qlfi_setreply(ctx_, c.rcode, c.xcode, c.message);
        if (c.want != nullptr) {
            EXPECT_EQ(rc, 0);
            ASSERT_NE(ctx_->reply, nullptr);
            EXPECT_STREQ(ctx_->reply, c.want);
        } else {
            EXPECT_EQ(rc, -1);
            ASSERT_NE(ctx_->reply, nullptr);
            EXPECT_STREQ(ctx_->reply, "500 before") << "a refused call leaves the earlier text";
        }
    }
    EXPECT_EQ(qlfi_setreply(nullptr, "550", nullptr, "x"), -1);
}

// A text given up on is gone: no later verdict can carry it.
TEST_F(Calls, ClearReplyDropsThePendingText) {
    EXPECT_EQ(qlfi_clearreply(ctx_), 0) << "nothing set is no error";
    ASSERT_EQ(qlfi_setreply(ctx_, "550", "5.7.1", "first is refused"), 0);
    EXPECT_EQ(qlfi_clearreply(ctx_), 0);
    // The pointer itself becomes null, not an empty string; this is the same state as in a context
    // where no reply was ever set.
    EXPECT_EQ(ctx_->reply, nullptr);
    EXPECT_EQ(qlfi_clearreply(nullptr), -1);
}

// Both codes are repeated on every line. A dash follows the reply code except on the last line,
// where a space marks the end. Without an enhanced code an empty middle line becomes just 450 and
// a dash. No CRLF follows the last line, and a single line has the same form as a text from
// qlfi_setreply.
TEST_F(Calls, MultiLineReplyJoinsLinesWithContinuationMarks) {
    ASSERT_EQ(qlfi_setmlreply(ctx_, "550", "5.7.1", "first", "second", "third", nullptr), 0);
    EXPECT_STREQ(ctx_->reply, "550-5.7.1 first\r\n550-5.7.1 second\r\n550 5.7.1 third");
    ASSERT_EQ(qlfi_setmlreply(ctx_, "450", nullptr, "a", "", "c", nullptr), 0);
    EXPECT_STREQ(ctx_->reply, "450-a\r\n450-\r\n450 c");
    ASSERT_EQ(qlfi_setmlreply(ctx_, "421", "4.4.2", "only", nullptr), 0);
    EXPECT_STREQ(ctx_->reply, "421 4.4.2 only");
}

// qlfi_setmlreply takes a variable argument list, so the number of lines must be known at compile
// time. The index sequence expands to lines[0].c_str(), lines[1].c_str() and so on up to N - 1.
// The null that ends the list is given its pointer type because variable arguments are not
// converted to a declared parameter type.
template <size_t N, size_t... I>
int ml_reply(filter_ctx *ctx, const std::vector<std::string> &lines, std::index_sequence<I...>) {
    return qlfi_setmlreply(ctx, "550", "5.0.0", lines[I].c_str()..., static_cast<const char *>(nullptr));
}

// Makes the sequence 0 to N - 1 and passes it to the overload above. lines must hold at least N
// strings, as the indexing is not checked.
template <size_t N>
int ml_reply(filter_ctx *ctx, const std::vector<std::string> &lines) {
    return ml_reply<N>(ctx, lines, std::make_index_sequence<N>{});
}

TEST_F(Calls, MultiLineReplyTakesOneToThirtyTwoLines) {
    std::vector<std::string> lines;
    // One line more than the limit, so the same vector serves both the accepted and the refused
    // call.
    for (int i = 0; i < 33; ++i) lines.push_back("line " + std::to_string(i));
    ASSERT_EQ(ml_reply<32>(ctx_, lines), 0);
    std::string want;
    for (int i = 0; i < 32; ++i)
        want += "550" + std::string(i == 31 ? " " : "-") + "5.0.0 line " + std::to_string(i) +
                (i == 31 ? "" : "\r\n");
    EXPECT_EQ(std::string(ctx_->reply), want);

    EXPECT_EQ(ml_reply<33>(ctx_, lines), -1);
    // A list that ends at once holds no line, which is refused just like one that is too long.
    EXPECT_EQ(qlfi_setmlreply(ctx_, "550", "5.0.0", static_cast<const char *>(nullptr)), -1);
    EXPECT_EQ(std::string(ctx_->reply), want) << "refusals leave the earlier text";
}

// The line break is in the second text of the first call and in the first text of the next, so
// checking only one of the lines would not be enough. No reply was set before, so it must still be
// null at the end: a refused call may not leave behind lines it had already joined.
TEST_F(Calls, MultiLineReplyRefusesBadCodesAndLineBreaks) {
    EXPECT_EQ(qlfi_setmlreply(ctx_, "550", "5.7.1", "ok", "bad\r\n250 forged", nullptr), -1);
    EXPECT_EQ(qlfi_setmlreply(ctx_, "550", "5.7.1", "bad\n", nullptr), -1);
    EXPECT_EQ(qlfi_setmlreply(ctx_, "250", nullptr, "ok", nullptr), -1);
    EXPECT_EQ(qlfi_setmlreply(ctx_, "550", "4.7.1", "ok", nullptr), -1);
    EXPECT_EQ(qlfi_setmlreply(nullptr, "550", nullptr, "ok", nullptr), -1);
    EXPECT_EQ(ctx_->reply, nullptr);
}

// ---------------------------------------------------------------------------
// Macro values and symbol lists

TEST_F(Calls, GetSymvalSearchesFromTheLatestStageBack) {
    // End of message is slot 5 and end of headers is slot 6, so MACRO_EOH is filled last; filling
    // MACRO_EOM after it would clear it. The name i is in four slots with four different values,
    // so the value returned tells which slot the search reached first.
    set_slot(MACRO_CONNECT, {"j", "mx.example.org", "{i}", "conn", "{daemon_name}", "mta"});
    set_slot(MACRO_HELO, {"{tls_version}", "TLSv1.3"});
    set_slot(MACRO_DATA, {"i", "data"});
    set_slot(MACRO_EOM, {"{i}", "eom", "{msg_id}", "<1@x>"});
    // The odd third word is a name whose value is missing. The list ends where the value would be,
    // and looking the name up has to give null.
    set_slot(MACRO_EOH, {"i", "eoh", "dangling"});

    struct Lookup {
        const char *name;
        const char *want;
    };
    // Braces make no difference in either direction: i finds the stored {i}, and {j} finds the
    // stored j. mx.example.org is stored only as a value, so a search that went word by word
    // instead of pair by pair would wrongly find it as a name.
    static const Lookup cases[] = {
        {"i", "eom"},
        {"{i}", "eom"},
        {"j", "mx.example.org"},
        {"{j}", "mx.example.org"},
        {"daemon_name", "mta"},
        {"{tls_version}", "TLSv1.3"},
        {"msg_id", "<1@x>"},
        {"dangling", nullptr},
        {"{dangling}", nullptr},
        {"unknown", nullptr},
        {"", nullptr},
        {"mx.example.org", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const char *got = qlfi_getsymval(ctx_, c.name);
        if (c.want == nullptr)
            EXPECT_EQ(got, nullptr) << got;
        else
            EXPECT_STREQ(got, c.want);
    }
    EXPECT_EQ(qlfi_getsymval(ctx_, nullptr), nullptr);
    EXPECT_EQ(qlfi_getsymval(nullptr, "i"), nullptr);

    // The value is the slot's own storage, not a copy.
    const char *j = qlfi_getsymval(ctx_, "j");
    const char *block = reinterpret_cast<const char *>(ctx_->macro_lists[MACRO_CONNECT]);
    // With 8-byte pointers the block has 7 * 8 = 56 bytes of list and 44 bytes of text, 100 in
    // all, so 128 is a loose upper bound. The value of j starts at byte 58, after its name.
    EXPECT_TRUE(j > block && j < block + 128);

    // End of message, then end of headers, then data, then the earlier stages.
    va_clr_macros(ctx_, MACRO_EOM);
    EXPECT_STREQ(qlfi_getsymval(ctx_, "i"), "data") << "slots 5 and 6 are gone";
    set_slot(MACRO_EOH, {"i", "eoh"});
    EXPECT_STREQ(qlfi_getsymval(ctx_, "i"), "eoh") << "end of headers comes before data";
    // This empties the end of headers as well, since slot 6 comes after the data slot, and the
    // search falls back to the value sent with the connection.
    va_clr_macros(ctx_, MACRO_DATA);
    EXPECT_STREQ(qlfi_getsymval(ctx_, "i"), "conn");
    EXPECT_STREQ(qlfi_getsymval(ctx_, "tls_version"), "TLSv1.3");
    va_clr_macros(ctx_, MACRO_CONNECT);
    EXPECT_EQ(qlfi_getsymval(ctx_, "i"), nullptr);
    EXPECT_EQ(qlfi_getsymval(ctx_, "j"), nullptr);
}

TEST_F(Calls, SetSymlistOnlyWhileNegotiating) {
    // SetUp leaves the state at end of message, where the call would be refused.
    ctx_->state = STATE_OPTIONS;
    // A writable array, so that changing it after the call shows whether the context kept the
    // caller's pointer.
    char names[] = "{client_addr} j";
    ASSERT_EQ(qlfi_setsymlist(ctx_, MACRO_CONNECT, names), 0);
    names[0] = 'X';
    ASSERT_NE(ctx_->symbol_lists[MACRO_CONNECT], nullptr);
    EXPECT_STREQ(ctx_->symbol_lists[MACRO_CONNECT], "{client_addr} j") << "the list is a copy";
    ASSERT_EQ(qlfi_setsymlist(ctx_, MACRO_CONNECT, "{daemon_name}"), 0);
    EXPECT_STREQ(ctx_->symbol_lists[MACRO_CONNECT], "{daemon_name}") << "a second call replaces";
    ASSERT_EQ(qlfi_setsymlist(ctx_, MACRO_EOH, "{i}"), 0);
    EXPECT_STREQ(ctx_->symbol_lists[MACRO_EOH], "{i}");

    EXPECT_EQ(qlfi_setsymlist(ctx_, -1, "i"), -1);
    // MACRO_EOH, slot 6, is the last one, so 7 is the first index past the end.
    EXPECT_EQ(qlfi_setsymlist(ctx_, 7, "i"), -1);
    EXPECT_EQ(qlfi_setsymlist(ctx_, MACRO_HELO, nullptr), -1);
    EXPECT_EQ(qlfi_setsymlist(ctx_, MACRO_HELO, ""), -1);
    EXPECT_EQ(qlfi_setsymlist(nullptr, MACRO_HELO, "i"), -1);
    EXPECT_EQ(ctx_->symbol_lists[MACRO_HELO], nullptr);

    // The arguments are valid in this loop, so the state is the only reason left for a refusal.
    for (int state = STATE_INIT; state < STATE_COUNT; ++state) {
        if (state == STATE_OPTIONS) continue;
        SCOPED_TRACE(state);
        ctx_->state = state;
        EXPECT_EQ(qlfi_setsymlist(ctx_, MACRO_HELO, "{tls_version}"), -1);
    }
    EXPECT_EQ(ctx_->symbol_lists[MACRO_HELO], nullptr);
}

// ---------------------------------------------------------------------------
// Private data

TEST_F(Calls, PrivateDataIsTheFiltersOwn) {
    // The context hands back the very address it was given. Null is an ordinary value that unsets
    // it, and a filter has to do this before the context is destroyed if it wants to avoid the
    // warning tested below.
    int mine = 42;
    EXPECT_EQ(qlfi_getpriv(ctx_), nullptr);
    ASSERT_EQ(qlfi_setpriv(ctx_, &mine), 0);
    EXPECT_EQ(qlfi_getpriv(ctx_), &mine);
    ASSERT_EQ(qlfi_setpriv(ctx_, nullptr), 0);
    EXPECT_EQ(qlfi_getpriv(ctx_), nullptr);
    EXPECT_EQ(qlfi_setpriv(nullptr, &mine), -1);
    EXPECT_EQ(qlfi_getpriv(nullptr), nullptr);
}

// Destroying a context whose private data is still set warns once and leaves
// the block to the filter; everything the calls stored is freed (the
// sanitizer tree checks that nothing leaks).
TEST_F(Calls, ClearingAContextWarnsAboutPrivateDataLeftSet) {
    // On the heap, so that in the sanitizer tree a library that freed the block would be caught by
    // the read and the second free below.
    auto *mine = static_cast<int *>(std::malloc(sizeof(int)));
    ASSERT_NE(mine, nullptr);
    *mine = 7;
    ASSERT_EQ(qlfi_setreply(ctx_, "550", "5.7.1", "kept"), 0);
    // The symbol list can be set in this state only. Together with the reply above and the macros
    // below, the context then holds stored data of three kinds for va_clr_ctx to free.
    ctx_->state = STATE_OPTIONS;
    ASSERT_EQ(qlfi_setsymlist(ctx_, MACRO_RCPT, "{rcpt_addr}"), 0);
    set_slot(MACRO_CONNECT, {"j", "host"});
    ASSERT_EQ(qlfi_setpriv(ctx_, mine), 0);
    {
        // The capture starts just before the context is destroyed, so the one line counted below
        // comes from va_clr_ctx.
        vt::LogCapture log;
        va_clr_ctx(ctx_);
        // Keeps TearDown from destroying the context a second time.
        ctx_ = nullptr;
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].first, LOG_WARNING);
        // The prefix is the xxfi_name that SetUp put into the descriptor.
        EXPECT_EQ(lines[0].second, "unit: private data not NULL");
    }
    EXPECT_EQ(*mine, 7) << "the library does not touch the filter's block";
    std::free(mine);
    EXPECT_TRUE(peer().closed(2000)) << "the context's socket is closed";
}

// The counterpart of the test above: private data was never set, so the warning there comes from
// the pointer and not from destroying a context as such.
TEST_F(Calls, ClearingAContextWithoutPrivateDataLogsNothing) {
    vt::LogCapture log;
    va_clr_ctx(ctx_);
    ctx_ = nullptr;
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
