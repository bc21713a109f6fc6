// Option negotiation over a socket: the reply bytes, refusals and their log
// lines, the filter's own negotiation callback, and what the negotiated
// flags do to the rest of the connection.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "engine/tables.h"
#include "engine_fixture.h"

namespace {

using et::cmd;
using et::LogLine;

// How the filter's callback behaves in a case. A filter below version 5 is not asked at all,
// whatever the mode.
enum class Neg {
    absent,  // no xxfi_negotiate
    keep,    // R_CONTINUE, out-values as offered
    set,     // R_CONTINUE with the case's actions and flags
    all,     // R_ALL_OPTS
    result,  // returns the case's result
};

// One offer and its outcome. The defaults describe the plainest case: version 6 with both masks 0,
// accepted with nothing asked for. A row names just the fields in which it differs.
struct NegCase {
    const char *name;
    int version;
    unsigned long actions;  // xxfi_flags
    // The flags the context holds before O arrives. They are announced as they stand unless the
    // callback sets others.
    unsigned long first_flags = 0;
    Neg mode = Neg::absent;
    // Read in mode set alone, as neg_result is in mode result alone.
    unsigned long want_actions = 0, want_flags = 0;
    int neg_result = 0;
    // A mask of 0 in an offer does not mean "nothing": the engine takes it as 0xf for the actions
    // and 0x3f for the flags, as the refusal messages in the table show.
    std::string payload = vt::optneg(6, 0, 0);
    // Accepted: the reply's three numbers; refused: the one log line.
    bool accepted = true;
    uint32_t r_version = 6, r_actions = 0, r_flags = 0;
    const char *log = nullptr;
    // May differ from r_flags either way. An NR_ bit the server did not offer is kept here but not
    // announced; with R_ALL_OPTS the bit 0x400 is announced but not kept here.
    unsigned long flags_after = 0;
};

class Negotiation : public testing::Test {
  protected:
    // Accepted NO_ bits mark rows of the process-wide transition table, and one test below checks
    // that the row of DATA starts out unmarked.
    void SetUp() override { va_test_reset_next_states(); }
};

TEST_F(Negotiation, ReplyOrRefusalForEachOffer) {
    // Two kinds of request are treated differently. An action, or a step such as NO_BODY, that is
    // missing from the offer refuses the connection. An NR_ bit, NO_DATA or NO_UNRECOGNISED that
    // is missing is just left out of the reply: NR_HELO | NO_CONNECT against 0x3f is announced as
    // 0x1. The version is compared as a signed number, so 0x80000006 counts as -2147483642 and is
    // too old, while 0x7fffffff is lowered to 6.
    const NegCase cases[] = {
        {.name = "old filter, offers of 0 stand for 0xf and 0x3f",
         .version = 2,
         .actions = 0x01,
         .r_actions = 0x01},
        {.name = "version 2 is kept",
         .version = 2,
         .actions = 0,
         .payload = vt::optneg(2, 0, 0),
         .r_version = 2},
        {.name = "version 7 becomes 6", .version = 2, .actions = 0, .payload = vt::optneg(7, 0, 0)},
        {.name = "largest version becomes 6",
         .version = 2,
         .actions = 0,
         .payload = vt::optneg(0x7fffffff, 0, 0)},
        {.name = "version 1",
         .version = 2,
         .actions = 0,
         .payload = vt::optneg(1, 0, 0),
         .accepted = false,
         .log = "rec: st_optionneg[7]: protocol version too old 1 < 2"},
        {.name = "version 0",
         .version = 2,
         .actions = 0,
         .payload = vt::optneg(0, 0, 0),
         .accepted = false,
         .log = "rec: st_optionneg[7]: protocol version too old 0 < 2"},
        {.name = "version with the top bit",
         .version = 2,
         .actions = 0,
         .payload = vt::optneg(0x80000006u, 0, 0),
         .accepted = false,
         .log = "rec: st_optionneg[7]: protocol version too old -2147483642 < 2"},
        {.name = "11 bytes",
         .version = 2,
         .actions = 0,
         .payload = vt::optneg(6, 0, 0).substr(0, 11),
         .accepted = false,
         .log = "rec: st_optionneg[7]: len too short 11 < 12"},
        {.name = "bytes after the twelfth change nothing",
         .version = 2,
         .actions = 0x3,
         .payload = vt::optneg(6, 0xf, 0x3f) + vt::be32(0xffffffff),
         .r_actions = 0x3},
        {.name = "actions beyond the offer",
         .version = 2,
         .actions = 0x20,
         .accepted = false,
         .log = "rec: st_optionneg[7]: 0xf does not fulfill action requirements 0x20"},
        {.name = "actions within an explicit offer",
         .version = 2,
         .actions = 0x120,
         .payload = vt::optneg(6, 0x1ff, 0x3f),
         .r_actions = 0x120},
        {.name = "first flags are announced by an old filter",
         .version = 4,
         .actions = 0,
         .first_flags = NO_CONNECT | NO_HELO,
         .mode = Neg::set,  // set but not called below version 5
         .want_flags = NR_ALL,
         .r_flags = 0x3,
         .flags_after = 0x3},
        {.name = "bits 28 to 30 of the offer are dropped",
         .version = 2,
         .actions = 0,
         .first_flags = NO_BODY,
         .payload = vt::optneg(6, 0, 0x7000003f),
         .r_flags = 0x10,
         .flags_after = 0x10},
        {.name = "filter asks for a step the server cannot leave out",
         .version = QLFI_VERSION,
         .actions = 0,
         .mode = Neg::set,
         .want_flags = NO_BODY,
         .payload = vt::optneg(6, 0, 0x1),
         .accepted = false,
         .log = "rec: st_optionneg[7]: 0x1 does not fulfill protocol requirements 0x10"},
        {.name = "filter asks for a reserved bit",
         .version = QLFI_VERSION,
         .actions = 0,
         .mode = Neg::set,
         .want_flags = 0x10000000,
         .accepted = false,
         .log = "rec: st_optionneg[7]: 0x3f does not fulfill protocol requirements 0x10000000"},
        {.name = "callback keeps the offer",
         .version = QLFI_VERSION,
         .actions = 0,
         .mode = Neg::keep,
         .payload = vt::optneg(6, 0x1ff, 0x43f),
         .r_actions = 0x1ff,
         .r_flags = 0x400,
         .flags_after = 0x400},
        {.name = "callback sets actions and flags",
         .version = QLFI_VERSION,
         .actions = 0x1,
         .mode = Neg::set,
         .want_actions = 0x3,
         .want_flags = NO_CONNECT | NO_RCPT,
         .r_actions = 0x3,
         .r_flags = 0x9,
         .flags_after = 0x9},
        {.name = "NR_ bit not offered stays with the filter only",
         .version = QLFI_VERSION,
         .actions = 0,
         .mode = Neg::set,
         .want_flags = NR_HELO | NO_CONNECT,
         .r_flags = 0x1,
         .flags_after = NR_HELO | NO_CONNECT},
        {.name = "NR_ bit offered is announced",
         .version = QLFI_VERSION,
         .actions = 0,
         .mode = Neg::set,
         .want_flags = NR_RCPT,
         .payload = vt::optneg(6, 0, 0x803f),
         .r_flags = 0x8000,
         .flags_after = NR_RCPT},
        {.name = "NO_DATA and NO_UNRECOGNISED not offered",
         .version = QLFI_VERSION,
         .actions = 0,
         .mode = Neg::set,
         .want_flags = NO_DATA | NO_UNRECOGNISED | NO_HELO,
         .r_flags = 0x2,
         .flags_after = NO_DATA | NO_UNRECOGNISED | NO_HELO},
        {.name = "take everything offered",
         .version = QLFI_VERSION,
         .actions = 0x1,
         .first_flags = NO_HELO,
         .mode = Neg::all,
         .payload = vt::optneg(6, 0x1ff, 0x43f),
         .r_actions = 0x1ff,
         .r_flags = 0x402,
         .flags_after = NO_HELO},
        {.name = "callback refuses with 2",
         .version = QLFI_VERSION,
         .actions = 0,
         .mode = Neg::result,
         .neg_result = 2,
         .accepted = false,
         .log = "rec: st_optionneg[7]: xxfi_negotiate returned 2 (protocol options=0x3f, actions=0xf)"},
        {.name = "callback refuses with 21",
         .version = QLFI_VERSION,
         .actions = 0,
         .mode = Neg::result,
         .neg_result = 21,
         .payload = vt::optneg(6, 0x7, 0x1f),
         .accepted = false,
         .log = "rec: st_optionneg[7]: xxfi_negotiate returned 21 (protocol options=0x1f, actions=0x7)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Many rows accept NO_ bits, and each would otherwise leave its skip marks to the next.
        va_test_reset_next_states();
        // Created anew for each row, so that the comparisons below see this row's lines alone.
        et::LogCapture logs;
        et::Recorder rec;
        filter_desc d = et::recording_desc(c.version, c.actions);
        switch (c.mode) {
            case Neg::absent:
                d.xxfi_negotiate = nullptr;
                break;
            case Neg::set:
                rec.neg_set = true;
                rec.neg_actions = c.want_actions;
                rec.neg_flags = c.want_flags;
                break;
            case Neg::all:
                // The result is queued and the out-values are left alone: with R_ALL_OPTS the
                // reply carries all the offered actions, 0x1ff in the table, though the filter
                // itself names just 0x1.
                rec.queue("negotiate", {R_ALL_OPTS});
                break;
            case Neg::result:
                rec.queue("negotiate", {c.neg_result});
                break;
            case Neg::keep:
                break;
        }
        et::RunOptions o;
        o.flags = c.first_flags;
        auto res = et::run(d, rec, cmd('O', c.payload), o);
        EXPECT_EQ(res.rc, -1);  // the script ends after 'O'
        if (c.accepted) {
            // ASSERT and not EXPECT, because replies[0] would be read from an empty vector
            // otherwise. A failure here leaves the test, so the remaining rows do not run.
            ASSERT_EQ(res.replies.size(), 1u);
            EXPECT_EQ(res.replies[0], (vt::Frame{'O', vt::optneg(c.r_version, c.r_actions, c.r_flags)}));
            EXPECT_TRUE(logs.lines().empty());
            EXPECT_EQ(res.after.flags, c.flags_after);
            // The library's own version stays 6 even where the reply says 2; the version agreed on
            // is checked through r_version.
            EXPECT_EQ(res.after.lib_version, 6);
        } else {
            EXPECT_TRUE(res.replies.empty());
            // The whole list is compared, so a refusal has to log exactly one line, at LOG_ERR.
            EXPECT_EQ(logs.lines(), (std::vector<LogLine>{{LOG_ERR, c.log}}));
        }
        // The callback needs version 5 or later. The row with version 4 sets one that would ask
        // for NR_ALL, and its reply of 0x3 shows that it had no say.
        bool asked = c.mode != Neg::absent && c.version >= 5;
        EXPECT_EQ(rec.count("negotiate"), asked ? 1 : 0);
        // Close runs after a refusal as well as after an accepted offer that is followed by the
        // end of the script.
        EXPECT_EQ(rec.events.back(), "close");
    }
}

TEST_F(Negotiation, CallbackIsOfferedEveryNrBitAndTheCarriedOverBit) {
    et::Recorder rec;
    filter_desc d = et::recording_desc();
    et::RunOptions o;
    o.flags = NO_CONNECT;
    auto res = et::run(d, rec, cmd('O', vt::optneg(6, 0x1ff, 0x43f)), o);
    ASSERT_FALSE(rec.events.empty());
    // f1 is the offered 0x43f with 0xff080 added, the NR_ bits, which the callback sees whether or
    // not the server offered them. pf1 is what results if the callback changes nothing: the first
    // flag 0x1 and the bit 0x400 carried over from the offer.
    EXPECT_EQ(rec.events[0],
              "negotiate f0=0x1ff f1=0xff4bf f2=0x0 f3=0x0 pf0=0x1ff pf1=0x401 pf2=0x0 pf3=0x0");
    EXPECT_EQ(res.after.mta_version, 6);
    EXPECT_EQ(res.after.mta_actions, 0x1ffUL);
    // The context keeps the flags as the server sent them, without the NR_ bits added for the
    // callback.
    EXPECT_EQ(res.after.mta_flags, 0x43fUL);
}

TEST_F(Negotiation, OfferWithTheTopBitIsWidenedWithItsSign) {
    et::Recorder rec;
    filter_desc d = et::recording_desc(2, 0x1);
    et::RunOptions o;
    o.dbg = 4;
    o.capture_stdout = true;
    // Both masks have bit 31 set. Read as signed 32-bit numbers and widened to an unsigned long of
    // 64 bits, they gain 32 leading ones, which the debug line shows. The reply is not touched by
    // this: it holds just the action 0x1 the filter asks for.
    auto res = et::run(d, rec, cmd('O', vt::optneg(6, 0x8000000f, 0x8000003f)), o);
    ASSERT_EQ(res.replies.size(), 1u);
    EXPECT_EQ(res.replies[0], (vt::Frame{'O', vt::optneg(6, 0x1, 0)}));
    EXPECT_EQ(
        res.out,
        "[7] vantle_negotiate: mta_actions=0xffffffff8000000f, mta_flags=0xffffffff8000003f actions=0x1, "
        "flags=0x0\n");
}

TEST_F(Negotiation, ReplyCarriesTheSymbolListsInSlotOrder) {
    struct Case {
        const char *name;
        std::vector<std::pair<int, const char *>> lists;
        // What follows the twelve fixed bytes: for each list that is set, the slot as four bytes
        // and the text with its NUL. A slot that was not set adds nothing, while an empty text
        // adds 4 + 1 bytes.
        std::string tail;
    };
    const Case cases[] = {
        {"none", {}, ""},
        {"slot 1, five characters", {{1, "{x} j"}}, vt::be32(1) + vt::strs({"{x} j"})},
        {"slots 5 and 0, set in that order",
         {{5, "{i}"}, {0, "j _"}},
         vt::be32(0) + vt::strs({"j _"}) + vt::be32(5) + vt::strs({"{i}"})},
        {"an empty list still travels", {{6, ""}}, vt::be32(6) + std::string(1, '\0')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        et::Recorder rec;
        rec.hooks["negotiate"] = [&c](filter_ctx *ctx) {
            // A heap copy is stored because the context keeps the pointer after the hook returns;
            // the test does not free it.
            for (auto [slot, text] : c.lists) ctx->symbol_lists[slot] = strdup(text);
        };
        // The action 0x100 lies within the offered 0x1ff. The reply carries the whole 0x1ff
        // because the hook leaves the actions as offered.
        filter_desc d = et::recording_desc(QLFI_VERSION, 0x100);
        auto res = et::run(d, rec, cmd('O', vt::optneg(6, 0x1ff, 0)));
        ASSERT_EQ(res.replies.size(), 1u);
        EXPECT_EQ(res.replies[0].letter, 'O');
        EXPECT_EQ(res.replies[0].payload, vt::optneg(6, 0x1ff, 0) + c.tail);
    }
    // One list of 5 characters in slot 1: 12 + 4 + 6 bytes.
    EXPECT_EQ((vt::optneg(6, 0, 0) + cases[1].tail).size(), 22u);
}

TEST_F(Negotiation, UnofferedNoReplyStepIsAnsweredByTheLibrary) {
    et::LogCapture logs;
    et::Recorder rec;
    rec.neg_set = true;
    // The default offer does not contain this bit, so the server is not told and goes on waiting
    // for a reply to HELO.
    rec.neg_flags = NR_HELO;
    // The first value answers the HELO of the opening, the second the HELO "again".
    rec.queue("helo", {R_NOREPLY, R_REJECT});
    filter_desc d = et::recording_desc();
    auto res = et::run(d, rec, et::opening() + et::helo("again"));
    // Both HELOs are answered with 'c'. For R_NOREPLY the library supplies the reply that the
    // server expects; the later R_REJECT breaks the filter's promise, so it is logged with its
    // value 1 and does not go out as 'r'.
    EXPECT_EQ(res.letters(), "Occc");
    EXPECT_EQ(res.replies[0].payload, vt::optneg(6, 0, 0));
    EXPECT_EQ(
        logs.lines(),
        (std::vector<LogLine>{{LOG_ERR, "rec: vantle claimed not to reply in state 3 but did anyway 1"}}));
}

TEST_F(Negotiation, UnofferedNoDataStillMarksDataSkippable) {
    et::Recorder rec;
    rec.neg_set = true;
    rec.neg_flags = NO_DATA;
    filter_desc d = et::recording_desc();
    // Makes sure that the mark found at the end was set by this run and not left over from before.
    ASSERT_EQ(next_states[STATE_DATA].load() & STATE_SKIPPABLE, 0u);
    auto res = et::run(d, rec, cmd('O', vt::optneg(6, 0, 0x3f)));
    ASSERT_EQ(res.replies.size(), 1u);
    EXPECT_EQ(res.replies[0].payload, vt::optneg(6, 0, 0));
    EXPECT_NE(next_states[STATE_DATA].load() & STATE_SKIPPABLE, 0u);
    // The other rows have to equal their initial values in full, so a mark on the wrong state or a
    // changed mask is caught as well.
    for (int s = 0; s < STATE_COUNT; ++s) {
        if (s == STATE_DATA) continue;
        EXPECT_EQ(next_states[s].load(), next_states_init[s]) << "state " << s;
    }
}

TEST_F(Negotiation, RefusalEndsTheConnectionBeforeLaterCommands) {
    et::Recorder rec;
    // Version 2 rules out the callback, and the action 0x40 is not in the default offer, so the
    // refusal comes from the check of the actions.
    filter_desc d = et::recording_desc(2, 0x40);
    auto res = et::run(d, rec, et::opening());
    EXPECT_EQ(res.rc, -1);
    EXPECT_TRUE(res.replies.empty());
    // The connect and HELO frames are already in the script behind O, but their callbacks do not
    // run.
    EXPECT_EQ(res.events, (std::vector<std::string>{"close"}));
}

}  // namespace
