// sendreply's table on a hand-made context over a socket, the modification
// guard, and the teardown of macro slots and contexts.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/handlers.h"
#include "engine/reply.h"
#include "engine_fixture.h"
#include "internal/transport.h"

namespace {

using et::LogLine;
using vt::Frame;

// Lets the smart pointer end a context through va_clr_ctx, which also closes its socket, so a test
// must not close that descriptor itself. An empty pointer never calls the deleter.
struct CtxFree {
    void operator()(filter_ctx *ctx) const { va_clr_ctx(ctx); }
};
using ctx_ptr = std::unique_ptr<filter_ctx, CtxFree>;

// Shared by the contexts make_ctx builds. They keep a pointer to it, so it has to outlive them.
filter_desc desc = et::recording_desc();

// calloc leaves the reply, macro slots, symbol lists and private data null and the flags 0, so a
// test sets only what it is about. An sd of -1 stands for a context without a socket.
ctx_ptr make_ctx(int sd) {
    auto *ctx = static_cast<filter_ctx *>(calloc(1, sizeof(filter_ctx)));
    ctx->conn_id = 3;
    ctx->sd = sd;
    ctx->timeout = 5;
    ctx->desc = &desc;
    return ctx_ptr(ctx);
}

// Everything the call wrote, read up to a marker frame written after it.
std::vector<Frame> written(int sd, vt::MtaPeer &peer) {
    struct timeval tv {
        5, 0
    };
    // The socket stays open, so without a marker the loop could only end by running into the read
    // timeout. Going through the same descriptor, the marker arrives after anything sendreply
    // wrote, and a lone marker proves that nothing was sent.
    EXPECT_EQ(va_wr_cmd(sd, &tv, 'Z', nullptr, 0), 0);
    std::vector<Frame> out;
    while (auto f = peer.read()) {
        if (f->letter == 'Z') break;
        out.push_back(*f);
    }
    return out;
}

// One call of sendreply: the context before it, the result handed in, and the frames, log line and
// reply text expected after it. A null log means that nothing may be logged.
struct ReplyCase {
    const char *name;
    int state;
    unsigned long flags, mta_flags;
    const char *reply;  // the context's reply text before the call
    int result;
    std::vector<Frame> sent;
    const char *log = nullptr;
    bool reply_kept = false;
};

// A reply text is used only when its class fits the result: "550 5.7.1 no" with R_REJECT goes out
// as 'y', but with R_TEMPFAIL a bare 't' is sent and the text stays. Where flags holds the state's
// no-reply bit, mta_flags decides: R_REJECT in STATE_RCPT sends 'c' if the server lacks NR_RCPT
// and nothing if it has it, and logs an error both times.
TEST(SendReply, AnswersEachResult) {
    const std::string y550 = vt::strs({"550 5.7.1 no"});
    const std::string y451 = vt::strs({"451 4.3.0 later"});
    const ReplyCase cases[] = {
        {"continue", STATE_HELO, 0, 0, nullptr, R_CONTINUE, {{'c', ""}}},
        {"reject with a 5xx text", STATE_RCPT, 0, 0, "550 5.7.1 no", R_REJECT, {{'y', y550}}},
        {"reject without text", STATE_RCPT, 0, 0, nullptr, R_REJECT, {{'r', ""}}},
        {"reject keeps a 4xx text",
         STATE_RCPT,
         0,
         0,
         "451 4.3.0 later",
         R_REJECT,
         {{'r', ""}},
         nullptr,
         true},
        {"tempfail with a 4xx text", STATE_EOM, 0, 0, "451 4.3.0 later", R_TEMPFAIL, {{'y', y451}}},
        {"tempfail keeps a 5xx text",
         STATE_EOM,
         0,
         0,
         "550 5.7.1 no",
         R_TEMPFAIL,
         {{'t', ""}},
         nullptr,
         true},
        {"discard", STATE_EOM, 0, 0, nullptr, R_DISCARD, {{'d', ""}}},
        {"accept", STATE_EOM, 0, 0, nullptr, R_ACCEPT, {{'a', ""}}},
        {"skip", STATE_BODY, 0, 0, nullptr, R_SKIP, {{'s', ""}}},
        {"no reply", STATE_HELO, 0, 0, nullptr, R_NOREPLY, {}},
        {"5 is no result", STATE_HELO, 0, 0, nullptr, 5, {}},
        {"9 is no result", STATE_HELO, 0, 0, nullptr, 9, {}},
        {"handler failure", STATE_HELO, 0, 0, nullptr, R_FAIL, {}},
        {"payload kept", STATE_HELO, 0, 0, nullptr, R_KEEP, {}},
        {"abort", STATE_HELO, 0, 0, nullptr, R_ABORT, {}},
        {"no reply announced, server expects one", STATE_RCPT, NR_RCPT, 0, nullptr, R_NOREPLY, {{'c', ""}}},
        {"claimed no reply, rejects anyway",
         STATE_RCPT,
         NR_RCPT,
         0,
         "550 5.7.1 no",
         R_REJECT,
         {{'c', ""}},
         "rec: vantle claimed not to reply in state 5 but did anyway 1",
         true},
        {"no reply known to both", STATE_RCPT, NR_RCPT, NR_RCPT, nullptr, R_NOREPLY, {}},
        {"known to both, rejects anyway",
         STATE_RCPT,
         NR_RCPT,
         NR_RCPT,
         nullptr,
         R_REJECT,
         {},
         "rec: vantle claimed not to reply in state 5 but did anyway 1"},
        {"claimed no reply, result outside the table",
         STATE_RCPT,
         NR_RCPT,
         0,
         nullptr,
         9,
         {},
         "rec: vantle claimed not to reply in state 5 but did anyway 9"},
        {"claimed no reply, handler abort", STATE_RCPT, NR_RCPT, 0, nullptr, R_ABORT, {}},
        {"claimed no reply for headers",
         STATE_HEADER,
         NR_HEADER,
         NR_HEADER,
         nullptr,
         R_CONTINUE,
         {},
         "rec: vantle claimed not to reply in state 7 but did anyway 0"},
        {"claimed no reply for unrecognised",
         STATE_UNRECOGNISED,
         NR_UNRECOGNISED,
         0,
         nullptr,
         R_TEMPFAIL,
         {{'c', ""}},
         "rec: vantle claimed not to reply in state 13 but did anyway 4"},
        {"no step bit at end of message", STATE_EOM, NR_ALL, 0, nullptr, R_NOREPLY, {}},
        {"no step bit after abort", STATE_ABORT, NR_ALL, 0, nullptr, R_NOREPLY, {}},
        {"no step bit at quit", STATE_QUIT, NR_ALL, 0, nullptr, R_NOREPLY, {}},
        {"step bit of another state", STATE_HELO, NR_RCPT, 0, nullptr, R_REJECT, {{'r', ""}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        et::LogCapture logs;
        // A new socket pair and context for each case, so no frame or reply text carries over to
        // the next.
        auto [fd, peer] = vt::socket_pair();
        ctx_ptr ctx = make_ctx(fd);
        ctx->state = c.state;
        ctx->flags = c.flags;
        ctx->mta_flags = c.mta_flags;
        // A heap copy, because the context owns its reply text.
        if (c.reply != nullptr) ctx->reply = strdup(c.reply);
        struct timeval tv {
            5, 0
        };
        // The return value tells whether writing worked, not what the handler decided, so R_FAIL,
        // R_ABORT and unknown results expect 0 as well.
        EXPECT_EQ(sendreply(c.result, fd, &tv, ctx.get()), 0);
        EXPECT_EQ(written(fd, peer), c.sent);
        if (c.log != nullptr) {
            EXPECT_EQ(logs.lines(), (std::vector<LogLine>{{LOG_ERR, c.log}}));
        } else {
            EXPECT_TRUE(logs.lines().empty());
        }
        if (c.reply_kept) {
            // An unused text must survive the call unchanged, while one that was sent must be gone
            // from the context.
            EXPECT_STREQ(ctx->reply, c.reply);
        } else if (c.reply != nullptr) {
            EXPECT_EQ(ctx->reply, nullptr);
        }
    }
}

// The first call sends the text and clears it from the context, so the second finds none and falls
// back to the plain 'r'. A stale text would otherwise answer a later, unrelated rejection.
TEST(SendReply, ReplyTextIsSpentOnce) {
    auto [fd, peer] = vt::socket_pair();
    ctx_ptr ctx = make_ctx(fd);
    ctx->state = STATE_EOM;
    ctx->reply = strdup("554 5.7.1 go away");
    struct timeval tv {
        5, 0
    };
    ASSERT_EQ(sendreply(R_REJECT, fd, &tv, ctx.get()), 0);
    ASSERT_EQ(sendreply(R_REJECT, fd, &tv, ctx.get()), 0);
    EXPECT_EQ(written(fd, peer), (std::vector<Frame>{{'y', vt::strs({"554 5.7.1 go away"})}, {'r', ""}}));
}

// The symbol lists are all null here, so the payload is just three 32-bit words: version, actions
// and flags. The upper half of actions is filled to show that it is cut off: 0xffffffff00000123 is
// sent as 0x123.
TEST(SendReply, NegotiationReplyIsTheHeadOnlyWithoutLists) {
    auto [fd, peer] = vt::socket_pair();
    ctx_ptr ctx = make_ctx(fd);
    ctx->state = STATE_OPTIONS;
    ctx->version = 6;
    ctx->actions = 0xffffffff00000123UL;  // only the low 32 bits travel
    ctx->flags_to_mta = 0x803f;
    struct timeval tv {
        5, 0
    };
    ASSERT_EQ(sendreply(R_OPTIONS, fd, &tv, ctx.get()), 0);
    EXPECT_EQ(written(fd, peer), (std::vector<Frame>{{'O', vt::optneg(6, 0x123, 0x803f)}}));
}

TEST(SendReply, WriteFailureIsReported) {
    auto [fd, peer] = vt::socket_pair();
    // With the other end closed, a write on fd fails, which is what the first two calls must pass
    // on.
    peer.close();
    ctx_ptr ctx = make_ctx(fd);
    ctx->state = STATE_HELO;
    struct timeval tv {
        1, 0
    };
    EXPECT_NE(sendreply(R_CONTINUE, fd, &tv, ctx.get()), 0);
    // A list makes the negotiation reply longer than its fixed head, so the failure is checked for
    // that form too.
    ctx->symbol_lists[2] = strdup("{i}");
    EXPECT_NE(sendreply(R_OPTIONS, fd, &tv, ctx.get()), 0);
    EXPECT_EQ(sendreply(R_NOREPLY, fd, &tv, ctx.get()), 0);  // nothing to write
}

// A flag of 0 asks for no action and leaves only the state to check. Any other flag needs at least
// one bit in common with actions: 0x6 against 0x3 shares 0x2 and passes, 0x2 against 0x1 shares
// nothing. The flag of -1 becomes all ones when widened to a 64-bit unsigned long and so meets bit
// 32; widened without its sign it would miss it.
TEST(SendOk, ModificationsOnlyAtEndOfMessageWithTheirAction) {
    struct Case {
        const char *name;
        int state;
        unsigned long actions;
        int flag;
        int ok;
    };
    const Case cases[] = {
        {"no flag at end of message", STATE_EOM, 0, 0, 1},
        {"no flag in the body", STATE_BODY, 0, 0, 0},
        {"flag outside the actions", STATE_EOM, 0x1, 0x2, 0},
        {"flag within the actions", STATE_EOM, 0x1, 0x1, 1},
        {"flag sharing one bit", STATE_EOM, 0x3, 0x6, 1},
        {"flag within the actions, wrong state", STATE_BODY, 0x1, 0x1, 0},
        {"negative flag widened with its sign", STATE_EOM, 0x100000000UL, -1, 1},
        {"flag outside in any state", STATE_HELO, 0x1, 0x2, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ctx_ptr ctx = make_ctx(-1);
        ctx->state = c.state;
        ctx->actions = c.actions;
        EXPECT_EQ(va_sendok(ctx.get(), c.flag), c.ok);
    }
    EXPECT_EQ(va_sendok(nullptr, 0), 0);
    // A context without a descriptor is refused even with the state and flag that otherwise pass.
    ctx_ptr no_desc = make_ctx(-1);
    no_desc->desc = nullptr;
    no_desc->state = STATE_EOM;
    EXPECT_EQ(va_sendok(no_desc.get(), 0), 0);
}

void fill_slot(filter_ctx *ctx, int slot, const char *name, const char *value) {
    // As the engine keeps a slot: the list, then the bytes, in one block.
    size_t n = strlen(name) + 1, v = strlen(value) + 1;
    // Three pointers: name, value and the null that ends the list, which calloc supplies. The
    // sizes n and v include the terminators, so "n" and "v" take two bytes each behind the
    // pointers.
    auto **list = static_cast<char **>(calloc(1, 3 * sizeof(char *) + n + v));
    char *buf = reinterpret_cast<char *>(list + 3);
    memcpy(buf, name, n);
    memcpy(buf + n, value, v);
    list[0] = buf;
    list[1] = buf + n;
    // The old pointer is overwritten without being freed, so the slot must be empty beforehand.
    ctx->macro_lists[slot] = list;
}

TEST(Teardown, ClearMacrosEmptiesFromTheGivenSlot) {
    ctx_ptr ctx = make_ctx(-1);
    for (int i = 0; i < MAX_MACROS; ++i) fill_slot(ctx.get(), i, "n", "v");
    // A start beyond the last slot must clear nothing.
    va_clr_macros(ctx.get(), 7);
    for (int i = 0; i < MAX_MACROS; ++i) EXPECT_NE(ctx->macro_lists[i], nullptr) << i;
    // The start slot itself is cleared along with those above it, leaving 0, 1 and 2.
    va_clr_macros(ctx.get(), 3);
    EXPECT_EQ(et::slots_text(ctx.get()), "0:n=v|1:n=v|2:n=v");
    for (int i = 3; i < MAX_MACROS; ++i) EXPECT_EQ(ctx->macro_lists[i], nullptr) << i;
    // A null context must be tolerated; returning at all is the check.
    va_clr_macros(nullptr, 0);
}

// Fills each kind of resource a context can hold, then gives up ownership with release() so that
// the deleter does not tear the same context down again.
TEST(Teardown, ClearContextClosesAndFreesEverything) {
    et::LogCapture logs;
    auto [fd, peer] = vt::socket_pair();
    ctx_ptr ctx = make_ctx(fd);
    for (int i = 0; i < MAX_MACROS; ++i) {
        fill_slot(ctx.get(), i, "{i}", "4711");
        ctx->symbol_lists[i] = strdup("{i} j");
    }
    ctx->reply = strdup("550 no");
    static int filter_data;
    // Any non-null pointer brings the warning expected below. A static's address leaves nothing to
    // free, as the private data belongs to the filter.
    ctx->private_data = &filter_data;
    // Leaks would show in the sanitizer build, which checks them at exit.
    va_clr_ctx(ctx.release());
    // Checked before anything else opens a descriptor, since the freed number could be handed out
    // again and look open.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(peer.closed(1000));
    EXPECT_EQ(logs.lines(), (std::vector<LogLine>{{LOG_WARNING, "rec: private data not NULL"}}));

    logs.clear();
    // With no socket and no private data, teardown has nothing to warn about.
    ctx_ptr bare = make_ctx(-1);
    va_clr_ctx(bare.release());
    EXPECT_TRUE(logs.lines().empty());
}

TEST(TeardownDeathTest, NoContextStopsOnTheAssertion) {
    // This style runs the test binary anew for the child instead of continuing from a bare fork,
    // which matters if other threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(va_clr_ctx(nullptr),
                 "engine:810: void va_clr_ctx\\(\\): Assertion `ctx != \\(\\(void\\*\\)0\\)' failed");
}

}  // namespace
