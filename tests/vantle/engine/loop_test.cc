// The command loop: transitions with out-of-order recovery through HELO,
// skip marks, the ways a connection ends, the debug lines, and the command
// sequences that real mail servers send.
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/tables.h"
#include "engine_fixture.h"
#include "internal/transport.h"

namespace {

using et::cmd;
using Events = std::vector<std::string>;
using Results = std::vector<std::pair<std::string, std::vector<int>>>;

// Each constant is one whole command frame, so a script is the frames joined in the order the
// server sends them. None of them carries a state: whether R or E fits depends on the frames
// placed before it.
const std::string M = et::mail({"<a@example.org>"});
const std::string R = et::rcpt({"<b@example.net>"});
const std::string E = cmd('E');
const std::string Q = cmd('Q');
// Answered with "Occ": the option reply, then one continue each for connect and HELO. It leaves
// the loop in HELO (state 3), so that M may follow directly.
const std::string OPEN = et::opening();
// The option step adds no entry here because plain_desc clears the negotiation callback; with that
// callback set, a "negotiate" line would come first.
const Events OPEN_EV = {"connect mx.example inet:192.0.2.1 port=0019", "helo client.example"};

// Works on a copy of OPEN_EV, so the shared constant stays as it is. An empty list gives the
// opening's two events alone.
Events ev(const Events &rest) {
    Events out = OPEN_EV;
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// A filter without its own negotiation, so that the events show only the
// SMTP steps.
filter_desc plain_desc(int version = QLFI_VERSION) {
    filter_desc d = et::recording_desc(version);
    // Without the callback the reply takes its flags from the run options and its actions from the
    // descriptor, so a test picks its NO_ bits through RunOptions::flags alone.
    d.xxfi_negotiate = nullptr;
    return d;
}

// One scripted run. Each pair in results names a callback and the values it returns, one per call
// in that order; once they are used up, or if there are none, it continues. letters has one
// character per reply frame: 'O' options, 'c' continue, 'r' reject, 'a' accept, 'd' discard. rc is
// 0 for a script that ends with Q and -1 for one that runs out or is broken off.
struct LoopCase {
    const char *name;
    std::string script;
    Results results;
    std::string letters;
    Events events;
    int rc;
    std::string out;  // everything printed at debug level 2
};

void run_cases(const std::vector<LoopCase> &cases) {
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once per test, not once per row. The transition table belongs to the process,
        // so it is put back here too and no row depends on the rows before it.
        va_test_reset_next_states();
        et::Recorder rec;
        // The values are appended, so two entries for the same callback would join into one queue.
        for (const auto &[cb, rs] : c.results)
            for (int r : rs) rec.results[cb].push_back(r);
        filter_desc d = plain_desc();
        et::RunOptions o;
        // The out-of-order line appears at level 2. The negotiation line of level 4 and the line
        // for each command of level 6 stay out, which keeps the expected text short.
        o.dbg = 2;
        o.capture_stdout = true;
        auto res = et::run(d, rec, c.script, o);
        EXPECT_EQ(res.letters(), c.letters);
        EXPECT_EQ(res.events, c.events);
        EXPECT_EQ(res.rc, c.rc);
        // The whole output is compared, so an empty string also asserts that no transition was out
        // of order.
        EXPECT_EQ(res.out, c.out);
    }
}

class Loop : public testing::Test {
  protected:
    // Skip marks outlive a connection. Without the reset, a test that negotiated NO_ bits would
    // change which transitions the next test in the same process sees as out of order.
    void SetUp() override { va_test_reset_next_states(); }
    // Clears a stop request raised with va_stop_vantles. Left standing, it would end the loop of a
    // later test in the same process before its first read.
    void TearDown() override { va_run_reset(); }
};

// An abort line gives each state as its number and, in parentheses, as the bit 1 << number in hex;
// next is the mask the current state allows. In "cur 3 (8) new 11 (800) next 2018", HELO allows
// the bits 8, 10 and 2000; 800 is not among them, so Q is out of order there.
TEST_F(Loop, TransitionsAndRecoveryThroughHelo) {
    // A command that does not fit is tried again as if the loop stood in HELO, whose mask is 2018.
    // From INIT, M has bit 10, which is in the mask, and starts a message; C has bit 4, which is
    // not, and is dropped without callback or reply. Q is dropped as well but still ends the loop
    // with 0. If the loop was inside a message, the abort callback runs before the recovery.
    run_cases({
        {"first command C cannot follow INIT nor HELO",
         et::connect_u("h"),
         {},
         "",
         {"close"},
         -1,
         "[7] abort: cur 0 (1) new 2 (4) next 2\n"},
        {"first command H is let through from HELO",
         et::helo("x"),
         {},
         "c",
         {"helo x", "close"},
         -1,
         "[7] abort: cur 0 (1) new 3 (8) next 2\n"},
        {"first command M is let through and starts a message",
         M,
         {},
         "c",
         {"sender <a@example.org>", "abort", "close"},
         -1,
         "[7] abort: cur 0 (1) new 4 (10) next 2\n"},
        {"first command Q ends the loop with 0",
         Q,
         {},
         "",
         {"close"},
         0,
         "[7] abort: cur 0 (1) new 11 (800) next 2\n"},
        {"a second O is dropped",
         et::opt() + et::opt(),
         {},
         "O",
         {"close"},
         -1,
         "[7] abort: cur 1 (2) new 1 (2) next 2004\n"},
        {"H right after O recovers through HELO",
         et::opt() + et::helo("x"),
         {},
         "Oc",
         {"helo x", "close"},
         -1,
         "[7] abort: cur 1 (2) new 3 (8) next 2004\n"},
        {"Q after HELO is dropped and still ends with 0",
         OPEN + Q,
         {},
         "Occ",
         ev({"close"}),
         0,
         "[7] abort: cur 3 (8) new 11 (800) next 2018\n"},
        {"Q after end of message runs st_quit",
         OPEN + M + R + E + Q,
         {},
         "Occccc",
         ev({"sender <a@example.org>", "rcpt <b@example.net>", "eom", "close"}),
         0,
         ""},
        {"K after end of message, then a new connection",
         OPEN + M + R + E + cmd('K') + et::connect_u("h2"),
         {},
         "Occcccc",
         ev({"sender <a@example.org>", "rcpt <b@example.net>", "eom", "close", "connect h2 null", "close"}),
         -1,
         ""},
        {"commands whose payload is optional come without one",
         OPEN + M + R + cmd('T') + cmd('N') + E + Q,
         {},
         "Occccccc",
         ev({"sender <a@example.org>", "rcpt <b@example.net>", "data", "eoh", "eom", "close"}),
         0,
         ""},
        {"M without payload ends the connection",
         OPEN + cmd('M'),
         {},
         "Occ",
         ev({"close"}),
         -1,
         "[7] cmd='M', buf=NULL\n"},
        {"a rejected recipient keeps the state",
         OPEN + M + R + R + E + Q,
         {{"rcpt", {R_REJECT}}},
         "Occcrcc",
         ev({"sender <a@example.org>", "rcpt <b@example.net>", "rcpt <b@example.net>", "eom", "close"}),
         0,
         ""},
        {"a rejected sender returns to HELO; R and E are dropped",
         OPEN + M + R + E,
         {{"sender", {R_REJECT}}},
         "Occr",
         ev({"sender <a@example.org>", "close"}),
         -1,
         "[7] abort: cur 3 (8) new 5 (20) next 2018\n[7] abort: cur 3 (8) new 10 (400) next 2018\n"},
        {"an accepted sender returns to HELO; the next M starts afresh",
         OPEN + M + M + R + E + Q,
         {{"sender", {R_ACCEPT}}},
         "Occaccc",
         ev({"sender <a@example.org>", "sender <a@example.org>", "rcpt <b@example.net>", "eom", "close"}),
         0,
         ""},
        {"a discarded message returns to HELO",
         OPEN + M + R + E + M + Q,
         {{"eom", {R_DISCARD}}},
         "Occccdc",
         ev({"sender <a@example.org>", "rcpt <b@example.net>", "eom", "sender <a@example.org>", "abort",
             "close"}),
         0,
         "[7] abort: cur 4 (10) new 11 (800) next 3020\n"},
        {"after A, M recovers and abort is not called twice",
         OPEN + M + R + cmd('A') + M + R + E + Q,
         {},
         "Occccccc",
         ev({"sender <a@example.org>", "rcpt <b@example.net>", "abort", "sender <a@example.org>",
             "rcpt <b@example.net>", "eom", "close"}),
         0,
         "[7] abort: cur 12 (1000) new 4 (10) next 0\n"},
        {"out of order inside a message calls abort",
         OPEN + M + R + et::opt() + M + R + E + Q,
         {},
         "Occccccc",
         ev({"sender <a@example.org>", "rcpt <b@example.net>", "abort", "sender <a@example.org>",
             "rcpt <b@example.net>", "eom", "close"}),
         0,
         "[7] abort: cur 5 (20) new 1 (2) next 37e0\n"},
    });
}

// All three HELO callbacks run, as the events show, yet none gets a reply: "Occcc" is the options,
// then connect, M, R and E. The loop stays in HELO, which allows another HELO as well as M, so
// nothing is out of order and the output is empty.
TEST_F(Loop, UnknownResultsAndTheKeepCodeAreNotAnswered) {
    // 5 and 9 are no results; 20 is the macro handler's own code, which a
    // callback cannot use to hand its payload over (the sanitizer build
    // would report the lost block).
    const std::string OC = et::opt() + et::connect_u("h");
    run_cases({
        {"helo returns 5, 9 and 20",
         OC + et::helo("a") + et::helo("b") + et::helo("c") + M + R + E + Q,
         {{"helo", {5, 9, R_KEEP}}},
         "Occcc",
         {"connect h null", "helo a", "helo b", "helo c", "sender <a@example.org>", "rcpt <b@example.net>",
          "eom", "close"},
         0,
         ""},
    });
}

TEST_F(Loop, SequencesRealMailServersSend) {
    std::string body(65535, 'b');
    // The letter depends on the position, with a period of 26, so a chunk that is cut short or
    // partly overwritten is likely to change the sum below.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    unsigned sum = 0;
    // Read as unsigned char, so that no byte counts as negative. 65535 bytes are 2520 alphabets of
    // 2847 each and 15 letters worth 1560, which makes 7176000.
    for (unsigned char ch : body) sum += ch;
    const std::string body_ev = "body 65535 sum " + std::to_string(sum);

    // In the second row the first A ends the message and runs the abort callback. The second A
    // finds state 12, whose mask is 0, and is dropped without another abort; the loop then stands
    // in HELO, as the "cur 3" of the line for Q shows. In the last row the twelve 'c' answer C, H,
    // M, three times R or T, two headers, N, two chunks and E.
    run_cases({
        {"E, A, M between two messages",
         OPEN + M + R + E + cmd('A') + M + R + E + Q,
         {},
         "Occcccccc",
         ev({"sender <a@example.org>", "rcpt <b@example.net>", "eom", "sender <a@example.org>",
             "rcpt <b@example.net>", "eom", "close"}),
         0,
         "[7] abort: cur 10 (400) new 12 (1000) next 6810\n"},
        {"rejected only recipient, then A, A, Q",
         OPEN + M + R + cmd('A') + cmd('A') + Q,
         {{"rcpt", {R_REJECT}}},
         "Occcr",
         ev({"sender <a@example.org>", "rcpt <b@example.net>", "abort", "close"}),
         0,
         "[7] abort: cur 12 (1000) new 12 (1000) next 0\n[7] abort: cur 3 (8) new 11 (800) next 2018\n"},
        {"macro frames for L, B, U and bare stage letters are ignored",
         OPEN + et::macros('L', {"{hdr}", "x"}) + et::macros('B', {"a", "b"}) + et::macros('U', {"c", "d"}) +
             cmd('D', "M") + cmd('D', "R") + M + R + E + Q,
         {},
         "Occccc",
         ev({"sender <a@example.org>", "rcpt <b@example.net>", "eom", "close"}),
         0,
         ""},
        {"ESMTP arguments, folded and empty headers, 65535-byte chunks",
         OPEN + et::mail({"<a@example.org>", "SIZE=70000", "BODY=8BITMIME"}) +
             et::rcpt({"<b@example.net>", "NOTIFY=SUCCESS,FAILURE", "ORCPT=rfc822;b@example.net"}) +
             et::rcpt({"<c@example.net>"}) + cmd('T') + et::header("Subject", "part\n\tpart") +
             et::header("X-Empty", "") + cmd('N') + cmd('B', body) + cmd('B', body) + E + Q,
         {},
         std::string("O").append(12, 'c'),
         ev({"sender <a@example.org>|SIZE=70000|BODY=8BITMIME",
             "rcpt <b@example.net>|NOTIFY=SUCCESS,FAILURE|ORCPT=rfc822;b@example.net", "rcpt <c@example.net>",
             "data", "header Subject=part\n\tpart", "header X-Empty=", "eoh", body_ev, body_ev, "eom",
             "close"}),
         0,
         ""},
    });
}

// One way for a connection to end. The rows are filled by position, so a row that sets a later
// switch has to spell out the ones before it.
struct EndCase {
    const char *name;
    std::string script;
    Results results;
    Events events;  // after the opening, when the script starts with it
    // False where the script lacks the opening, and also where OPEN is sent but the loop stops
    // before reading it.
    bool with_opening = true;
    // Makes the reply fail, not the read: the first command still arrives and its callback runs,
    // which is why "sender" is logged before the abort.
    bool hangup_first = false;
    // The request is raised inside the recipient callback, so the loop sees it after R and before
    // E; the end-of-message callback does not run.
    bool stop_in_rcpt = false;
    // The request stands before the loop starts, so not even O is read and close is the one event.
    bool stop_before = false;
};

// In each row close comes last and once. Abort comes just before it exactly where the loop stands
// inside a message, and the state that counts is the one after the command: an M whose handler
// gives up already counts as a message, though its sender callback did not run.
TEST_F(Loop, EveryEndRunsTheRightCallbacks) {
    const EndCase cases[] = {
        {"read failure outside a message", OPEN, {}, {"close"}},
        {"read failure inside a message",
         OPEN + M + R,
         {},
         {"sender <a@example.org>", "rcpt <b@example.net>", "abort", "close"}},
        {"unknown letter inside a message",
         OPEN + M + cmd('Z', "x"),
         {},
         {"sender <a@example.org>", "abort", "close"}},
        {"lower-case letter is unknown", OPEN + cmd('m', "x"), {}, {"close"}},
        {"payload missing inside a message",
         OPEN + M + cmd('L'),
         {},
         {"sender <a@example.org>", "abort", "close"}},
        {"handler aborts outside a message", et::opt() + et::connect4("h", "", ""), {}, {"close"}, false},
        {"handler aborts inside a message (state after the command)",
         OPEN + cmd('M', "no-nul"),
         {},
         {"abort", "close"}},
        {"callback result 21 ends the connection",
         OPEN + M,
         {{"sender", {21}}},
         {"sender <a@example.org>", "abort", "close"}},
        {"reply fails outside a message", et::opt(), {}, {"close"}, false, true},
        {"reply fails inside a message", M, {}, {"sender <a@example.org>", "abort", "close"}, false, true},
        {"stop request before the first read", OPEN, {}, {"close"}, false, false, false, true},
        {"stop request between commands",
         OPEN + M + R + E,
         {},
         {"sender <a@example.org>", "rcpt <b@example.net>", "abort", "close"},
         true,
         false,
         true},
        {"Q handled: close once, no abort",
         OPEN + M + R + E + Q,
         {},
         {"sender <a@example.org>", "rcpt <b@example.net>", "eom", "close"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Two of the rows raise a stop request, which holds for the process; without this call it
        // would end the rows that follow them.
        va_run_reset();
        et::Recorder rec;
        for (const auto &[cb, rs] : c.results)
            for (int r : rs) rec.results[cb].push_back(r);
        if (c.stop_in_rcpt) rec.hooks["rcpt"] = [](filter_ctx *) { va_stop_vantles(2); };
        // Has to come after va_run_reset above, which would clear the request again.
        if (c.stop_before) va_stop_vantles(2);
        filter_desc d = plain_desc();
        et::RunOptions o;
        o.hangup_first = c.hangup_first;
        o.dbg = 4;
        o.capture_stdout = true;
        auto res = et::run(d, rec, c.script, o);
        // Rows whose script ends with the Q frame expect 0. The size is compared first because the
        // subtraction is unsigned: for a script shorter than Q it would wrap round and substr
        // would throw.
        bool quit = c.script.size() >= Q.size() && c.script.substr(c.script.size() - Q.size()) == Q;
        EXPECT_EQ(res.rc, quit ? 0 : -1);
        EXPECT_EQ(res.events, c.with_opening && !c.stop_before ? ev(c.events) : c.events);
        bool stopped = c.stop_before || c.stop_in_rcpt;
        // The line tells a stop request from the other ends, which return the same -1. Checking it
        // in each row also proves that it is absent where no stop was asked for.
        EXPECT_EQ(res.out.find("[7] vantle_abort\n") != std::string::npos, stopped) << res.out;
    }
}

TEST_F(Loop, DebugLevelSixShowsEveryReadAndTransition) {
    et::Recorder rec;
    filter_desc d = plain_desc();
    et::RunOptions o;
    o.dbg = 6;
    o.capture_stdout = true;
    // The macro payload is the stage letter and two strings with their NULs, 1 + 2 + 3 = 6 bytes.
    // The payload of M is a single byte without a NUL, so its handler aborts.
    auto res =
        et::run(d, rec, et::opt() + et::macros('C', {"j", "mx"}) + et::connect_u("h") + cmd('M', "x"), o);
    // The macro frame gets no reply, and neither does the M that fails, so two letters answer four
    // commands.
    EXPECT_EQ(res.letters(), "Oc");
    // For 'D' the new state is -1, printed as ffffffff: a macro frame has no state of its own. The
    // current state stays 1, so the C after it is still checked against mask 2004.
    EXPECT_EQ(res.out,
              "[7] got cmd 'O' len 12\n"
              "[7] cur 0 new 1 nextmask 2\n"
              "[7] vantle_negotiate: mta_actions=0xf, mta_flags=0x3f actions=0x0, flags=0x0\n"
              "[7] got cmd 'D' len 6\n"
              "[7] cur 1 new ffffffff nextmask 2004\n"
              "[7] got cmd 'C' len 3\n"
              "[7] cur 1 new 2 nextmask 2004\n"
              "[7] got cmd 'M' len 1\n"
              "[7] cur 2 new 4 nextmask 2018\n"
              "[7] function returned abort\n");
    // There is no "sender", because the handler gave up before its callback. "abort" is there
    // because the state had already moved to 4.
    EXPECT_EQ(res.events, (Events{"connect h null", "abort", "close"}));

    // A read failure shows its code; end of file is 1.
    et::Recorder rec2;
    // The script stops after O, so the second read meets the end of the stream.
    auto res2 = et::run(d, rec2, et::opt(), o);
    EXPECT_NE(res2.out.find("[7] va_engine: va_rd_cmd error (1)\n"), std::string::npos) << res2.out;
}

// The engine hands every read the connection's whole limit afresh: slow but
// steady commands, each within the limit, keep the connection however long
// it lasts in all; a gap longer than the limit ends it, and a message under
// way is aborted. The clock is the test's.
TEST_F(Loop, WaitLimitAppliesToEachCommandAnew) {
    using namespace std::chrono_literals;
    filter_desc d = plain_desc();
    // The times in script are points on the test's clock, not gaps. ended_at is the clock when the
    // loop returns: for a time-out, the last arrival served plus the limit, as in 1800 + 1000 =
    // 2800 ms.
    struct Case {
        const char *what;
        std::vector<et::ClockedIo::Arrival> script;
        std::string letters;
        Events events;
        std::chrono::milliseconds ended_at;
    };
    // In the third row each command arrives exactly 1000 ms after the wait for it began and is
    // still served, so the limit is inclusive. Q straight after O is out of order, yet it ends the
    // loop with 0.
    const Case cases[] = {
        {"0.6 s apart, 1.8 s in all, then silence",
         {{600ms, et::opt()}, {1200ms, et::connect_u("h")}, {1800ms, et::helo("x")}, {60s, Q}},
         "Occ",
         {"connect h null", "helo x", "close"},
         2800ms},
        {"a gap of 1.5 s inside a message",
         {{0ms, et::opt()}, {0ms, et::connect_u("h")}, {900ms, M}, {2400ms, R}},
         "Occ",
         {"connect h null", "sender <a@example.org>", "abort", "close"},
         1900ms},
        {"a command exactly at the limit", {{1000ms, et::opt()}, {2000ms, Q}}, "O", {"close"}, 2000ms},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        et::Recorder rec;
        et::ClockedIo io(c.script);
        et::RunOptions o;
        o.dbg = 6;
        // In seconds; the transport sees it as 1000 ms.
        o.timeout = 1;
        o.capture_stdout = true;
        et::RunResult res = et::run_on(d, rec, io, o);
        EXPECT_EQ(res.letters(), c.letters);
        EXPECT_EQ(res.events, c.events);
        // Shows that the loop gave up at the limit itself and did not wait for the late arrival.
        EXPECT_EQ(io.now, c.ended_at);
        EXPECT_TRUE(io.released);
        // Every read was handed the whole limit, however long the
        // connection had lasted.
        for (auto limit : io.limits) EXPECT_EQ(limit, 1000ms);
        // A last command that lies after the end was not served. In the second row 2400 - 1900
        // leaves 500 ms, a time-out; in the third 2000 - 2000 leaves 0, so Q was read and the
        // result is 0.
        bool timed_out = c.script.back().at - c.ended_at > 0ms;
        EXPECT_EQ(res.rc, timed_out ? -1 : 0);
        // Code 2 is the time-out, as against 1 for the end of the stream.
        EXPECT_EQ(res.out.find("[7] va_engine: va_rd_cmd error (2)\n") != std::string::npos, timed_out)
            << res.out;
    }
}

// A time-out of 0 is no limit at all: commands hours apart are all served,
// and every read is handed no limit.
TEST_F(Loop, TimeOutZeroWaitsForEver) {
    using namespace std::chrono_literals;
    filter_desc d = plain_desc();
    et::Recorder rec;
    et::ClockedIo io({{0ms, et::opt()}, {10h, et::connect_u("h")}, {30h, et::helo("x")}, {100h, Q}});
    et::RunOptions o;
    o.timeout = 0;
    et::RunResult res = et::run_on(d, rec, io, o);
    EXPECT_EQ(res.rc, 0);
    EXPECT_EQ(res.letters(), "Occ");
    EXPECT_EQ(res.events, (Events{"connect h null", "helo x", "close"}));
    // Four commands take four reads, since Q ends the loop without a fifth. "No limit" reaches the
    // transport as the largest duration, not as 0, which would leave no time to wait.
    EXPECT_EQ(io.limits, std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds::max()));
}

// After a write fails (it may have cut a frame short) the connection is cut
// at once and nothing more is written: neither a second modification, which
// fails without trying, nor the verdict. The loop then ends.
TEST_F(Loop, AFailedWriteIsTheLastWrite) {
    using namespace std::chrono_literals;
    struct Case {
        const char *what;
        // Writes 1 to 5 are the replies to O, C, H, M and R, 6 and 7 are the two headers, and 8 is
        // the verdict. letters therefore holds fail_at - 1 characters.
        int fail_at;  // the write that fails, counted from 1
        std::string letters;
        Events events;
    };
    const Events to_eom = {"connect h null", "helo x", "sender <a@example.org>", "rcpt <b@example.net>"};
    // Takes the list by value and builds on a copy of to_eom, so the rows cannot affect each
    // other.
    auto upto_eom = [&](Events rest) {
        Events e = to_eom;
        e.insert(e.end(), rest.begin(), rest.end());
        return e;
    };
    const Case cases[] = {
        {"the reply to HELO", 3, "Oc", {"connect h null", "helo x", "close"}},
        {"the first header of two", 6, "Occcc", upto_eom({"eom", "addheader -1 -1", "close"})},
        {"the second header", 7, "Occcch", upto_eom({"eom", "addheader 0 -1", "close"})},
        {"the verdict", 8, "Occcchh", upto_eom({"eom", "addheader 0 0", "close"})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The action is named here and offered again in the O frame below. If the offer lacked it,
        // negotiation would refuse the connection and no message would be reached.
        filter_desc d = et::recording_desc(QLFI_VERSION, QLFI_ADDHDRS);
        d.xxfi_negotiate = nullptr;
        et::Recorder rec;
        rec.queue("eom", {R_ACCEPT});
        // The recorder logs "eom" before it calls the hook, so the entry with the two return codes
        // comes right after it. "-1 -1" means that the second call failed because of the first; "0
        // -1" that it met the failure itself.
        rec.hooks["eom"] = [](filter_ctx *ctx) {
            int first = qlfi_addheader(ctx, "X-A", "1");
            int second = qlfi_addheader(ctx, "X-B", "2");
            et::current()->events.push_back("addheader " + std::to_string(first) + " " +
                                            std::to_string(second));
        };
        // Everything is there at time 0, so the failing write alone decides where the run ends. Q
        // is waiting in each row, and the -1 below shows that the loop did not get as far as
        // reading it.
        et::ClockedIo io({{0ms, et::opt(6, QLFI_ADDHDRS)},
                          {0ms, et::connect_u("h")},
                          {0ms, et::helo("x")},
                          {0ms, M},
                          {0ms, R},
                          {0ms, E},
                          {0ms, Q}});
        io.fail_write_at = c.fail_at;
        et::RunResult res = et::run_on(d, rec, io);
        EXPECT_EQ(res.rc, -1);
        EXPECT_EQ(res.letters(), c.letters);
        EXPECT_EQ(res.events, c.events);
        // Equality covers both sides: the run reached the failing write and attempted none after
        // it.
        EXPECT_EQ(io.writes, c.fail_at) << "a write after the failed one";
        EXPECT_EQ(io.cuts, 1);
    }
}

// A stop request is seen between commands, never in the middle of one: the
// command in hand is answered, the next is not read.
TEST_F(Loop, StopRequestEndsTheLoopAfterTheCommandInHand) {
    using namespace std::chrono_literals;
    filter_desc d = plain_desc();
    et::Recorder rec;
    et::ClockedIo io({{0ms, et::opt()}, {0ms, et::connect_u("h")}, {500ms, M}, {700ms, R}});
    // The request comes while the loop waits for M, which arrives at 500 ms. M is still read and
    // answered; the loop looks for the request before the next read, so R at 700 ms is not
    // fetched.
    io.stop_at(400ms);
    et::RunOptions o;
    o.dbg = 4;
    o.capture_stdout = true;
    et::RunResult res = et::run_on(d, rec, io, o);
    EXPECT_EQ(res.rc, -1);
    EXPECT_EQ(res.letters(), "Occ");
    EXPECT_EQ(res.events, (Events{"connect h null", "sender <a@example.org>", "abort", "close"}));
    // The leading newline makes sure that a whole line is matched, and ends_with that nothing is
    // printed after it.
    EXPECT_TRUE(res.out.ends_with("\n[7] vantle_abort\n")) << res.out;
    EXPECT_EQ(io.now, 500ms);
}

TEST_F(Loop, NothingIsPrintedBelowALinesLevel) {
    et::Recorder rec;
    filter_desc d = plain_desc();
    et::RunOptions o;
    // One below the level of the out-of-order line, which the C at the start of this script would
    // print at level 2.
    o.dbg = 1;
    o.capture_stdout = true;
    auto res = et::run(d, rec, et::connect_u("h") + cmd('Z', "x"), o);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.rc, -1);
}

// The scenarios below negotiate NO_ bits, whose skip marks stay for the
// life of the process: each is a test of its own (one process per test
// under ctest), on top of the reset in SetUp.

TEST_F(Loop, NoConnectLetsHeloFollowOptionsDirectly) {
    et::Recorder rec;
    filter_desc d = plain_desc();
    et::RunOptions o;
    o.dbg = 2;
    o.capture_stdout = true;
    // The skip mark is set while O is handled, so it already holds for the HELO that comes next.
    o.flags = NO_CONNECT;
    auto res = et::run(d, rec, et::opt() + et::helo("x") + M + R + E + Q, o);
    EXPECT_EQ(res.letters(), "Occcc");
    EXPECT_EQ(res.replies[0].payload, vt::optneg(6, 0, NO_CONNECT));
    EXPECT_EQ(res.out, "");  // no out-of-order line
    EXPECT_EQ(res.rc, 0);
    // The mark sits in the row of the state that may be left out, CONNECT, not in the row of OPTS
    // from which the loop comes.
    EXPECT_EQ(next_states[STATE_CONNECT].load() & STATE_SKIPPABLE, STATE_SKIPPABLE);
}

TEST_F(Loop, SkipMarksHoldForLaterConnectionsOfTheProcess) {
    filter_desc d = plain_desc();
    et::RunOptions o;
    o.dbg = 2;
    o.capture_stdout = true;
    {
        et::Recorder rec;
        o.flags = NO_CONNECT;
        auto res = et::run(d, rec, et::opt(), o);
        EXPECT_EQ(res.letters(), "O");
    }
    et::Recorder rec;
    // There is deliberately no reset of the table between the two runs: this connection does not
    // negotiate NO_CONNECT and depends on the mark the first one left.
    o.flags = 0;
    auto res = et::run(d, rec, et::opt() + et::helo("x"), o);
    EXPECT_EQ(res.letters(), "Oc");
    // This is the check that counts. Without the mark the letters would be "Oc" as well, by
    // recovery through HELO, but an out-of-order line would be printed.
    EXPECT_EQ(res.out, "");
}

TEST_F(Loop, NoSenderLetsARecipientFollowHelo) {
    et::Recorder rec;
    filter_desc d = plain_desc();
    et::RunOptions o;
    o.dbg = 2;
    o.capture_stdout = true;
    o.flags = NO_SENDER;
    // Straight after HELO; and after end of message, where RCPT does not
    // follow directly but recovery from HELO now reaches it by skipping
    // SENDER.
    auto res = et::run(d, rec, OPEN + R + E + R + E + Q, o);
    EXPECT_EQ(res.letters(), "Occcccc");
    // One line for two recipients without a sender. The first follows HELO by skipping SENDER. The
    // second comes in state 10, whose mask 6810 lacks bit 20, so it is out of order and only the
    // recovery from HELO lets it in.
    EXPECT_EQ(res.out, "[7] abort: cur 10 (400) new 5 (20) next 6810\n");
    EXPECT_EQ(res.events, ev({"rcpt <b@example.net>", "eom", "rcpt <b@example.net>", "eom", "close"}));
    EXPECT_EQ(res.rc, 0);
}

TEST_F(Loop, SkippableStatesInheritWhatTheLastOfThemAllows) {
    // NO_SENDER and NO_RCPT: from HELO a header may come at once, since
    // RCPT (reached by skipping SENDER) allows HEADER.
    et::Recorder rec;
    filter_desc d = plain_desc();
    et::RunOptions o;
    o.dbg = 2;
    o.capture_stdout = true;
    // Both marks are needed. With SENDER alone marked, the search from HELO would stop before the
    // row of RCPT, which is the one that allows a header.
    o.flags = NO_SENDER | NO_RCPT;
    auto res = et::run(d, rec, OPEN + et::header("X", "y") + cmd('N') + E + Q, o);
    EXPECT_EQ(res.letters(), "Occccc");
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.events, ev({"header X=y", "eoh", "eom", "close"}));

    EXPECT_TRUE(va_trans_ok(STATE_HELO, STATE_HEADER));
    // Skipping widens the choice only by what the rows passed allow. The masks of HELO, SENDER and
    // RCPT are 2018, 3020 and 37e0, and none contains 800, the bit of QUIT.
    EXPECT_FALSE(va_trans_ok(STATE_HELO, STATE_QUIT));
    // An old state past the end of the table has to give false, so the range must be checked
    // before the row is read.
    EXPECT_FALSE(va_trans_ok(15, STATE_HELO));
    EXPECT_FALSE(va_trans_ok(STATE_QUIT_NEWCONN, STATE_HELO));  // no state after the last one
}

}  // namespace
