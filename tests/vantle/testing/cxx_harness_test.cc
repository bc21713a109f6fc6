// <vantle/testing.hpp>: a filter class of <vantle/filter.hpp> played through
// the harness: one object per conversation, the steps the class leaves out
// asked for at negotiation, replies and modifications as values, and steps
// that cannot be played.
#include <gtest/gtest.h>
#include <vantle/testing.hpp>

#include <string>
#include <vector>

namespace {

using vantle::testing::harness;

// Objects made and destroyed, in order; read after the harness is gone.
std::vector<std::string> lives;

struct Tagger {
    static constexpr vantle::action actions = vantle::action::add_headers;
    int rcpts = 0;
    Tagger() { lives.push_back("made"); }
    ~Tagger() { lives.push_back("gone after " + std::to_string(rcpts)); }

    vantle::verdict on_rcpt(vantle::session &s, std::string_view rcpt, std::span<const std::string_view>) {
        if (rcpt == "<nobody@example.com>") {
            s.reply("550", "5.1.1", "no such user");
            return vantle::verdict::reject;
        }
        ++rcpts;
        return vantle::verdict::continue_;
    }
    vantle::verdict on_eom(vantle::session &s) {
        s.add_header("X-Recipients", std::to_string(rcpts));
        return vantle::verdict::continue_;
    }
};

TEST(CxxHarness, ClassPlayedStepByStep) {
    lives.clear();
    {
        harness<Tagger> h;
        vantle::testing::step s = h.negotiate();
        EXPECT_EQ(s.reply, QLFI_REPLY_OPTIONS);
        // Only the recipient step is the class's: the others are asked to be
        // left out, and no step is answered by default.
        EXPECT_EQ(s.flags & (QLFI_NO_CONNECT | QLFI_NO_HELO | QLFI_NO_SENDER | QLFI_NO_RCPT),
                  QLFI_NO_CONNECT | QLFI_NO_HELO | QLFI_NO_SENDER);
        EXPECT_EQ(s.actions, QLFI_ADDHDRS);
        h.connect("client.example.net", AF_INET, "192.0.2.7", 25);
        h.mail("<alice@example.org>", {"SIZE=10"});
        s = h.rcpt("<nobody@example.com>");
        EXPECT_EQ(s.reply, QLFI_REPLY_TEXT);
        EXPECT_EQ(s.text, "550 5.1.1 no such user");
        EXPECT_EQ(s.result(), vantle::verdict::reject);
        EXPECT_EQ(h.rcpt("<bob@example.com>").result(), vantle::verdict::continue_);
        s = h.eom();
        ASSERT_EQ(s.mods.size(), 1u);
        EXPECT_EQ(s.mods[0].kind, QLFI_MOD_ADDHEADER);
        EXPECT_EQ(s.mods[0].name, "X-Recipients");
        EXPECT_EQ(s.mods[0].value, "1");
        EXPECT_EQ(s.frames.size(), 2u);
        EXPECT_EQ(s.result(), vantle::verdict::continue_);
        // A new SMTP connection on the same filter connection: a new object.
        EXPECT_FALSE(h.newconn().ended);
        h.connect("second.example.net");
        h.mail("<carol@example.org>");
        h.rcpt("<dave@example.com>");
        h.rcpt("<erin@example.com>");
        EXPECT_EQ(h.eom().mods.at(0).value, "2");
        EXPECT_TRUE(h.quit().ended);
        EXPECT_THROW(h.helo("late"), vantle::error);
    }
    EXPECT_EQ(lives, (std::vector<std::string>{"made", "gone after 1", "made", "gone after 2"}));
}

// A harness dropped mid-message ends the conversation: the object goes.
TEST(CxxHarness, DroppedConversationEndsTheObject) {
    lives.clear();
    {
        harness<Tagger> h;
        h.negotiate();
        h.connect("client.example.net");
        h.mail("<alice@example.org>");
        h.rcpt("<bob@example.com>");
        EXPECT_EQ(lives, (std::vector<std::string>{"made"}));
    }
    EXPECT_EQ(lives, (std::vector<std::string>{"made", "gone after 1"}));
}

TEST(CxxHarness, TextsTheProtocolCannotCarryRefused) {
    harness<Tagger> h;
    h.negotiate();
    EXPECT_THROW(h.connect(std::string_view("a\0b", 3)), vantle::error);
    EXPECT_THROW(h.body(""), vantle::error);
    EXPECT_EQ(h.connect("client.example.net").reply, QLFI_REPLY_CONTINUE);
}

}  // namespace
