// The harness's own behaviour: what a step record says (reply, text,
// modifications, negotiated options), the end of a conversation, refused
// arguments and descriptors, a harness freed in the middle of a message, and
// the protocol's skip marks that each harness starts without.
#include <sys/socket.h>

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <vantle/testing.h>

#include "proof_filter.h"

namespace {

// A harness freed at the end of the scope.
struct Harness {
    explicit Harness(const filter_desc *d) : h(qlfi_harness_new(d)) {}
    ~Harness() { qlfi_harness_free(h); }
    Harness(const Harness &) = delete;
    Harness &operator=(const Harness &) = delete;
    qlfi_harness *h;
};

std::string str(const char *s) {
    return s == nullptr ? "(null)" : s;
}

// Negotiation, connection and HELO, each checked.
void open_conversation(qlfi_harness *h, unsigned long actions = QLFI_OFFER_ACTIONS) {
    ASSERT_NE(h, nullptr) << qlfi_lasterror();
    const qlfi_step *s = qlfi_harness_negotiate(h, 6, actions, QLFI_OFFER_FLAGS);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->reply, QLFI_REPLY_OPTIONS);
    s = qlfi_harness_connect(h, "client.example.net", AF_INET, "192.0.2.7", 4711);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->reply, QLFI_REPLY_CONTINUE);
    s = qlfi_harness_helo(h, "client.example.net");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->reply, QLFI_REPLY_CONTINUE);
}

TEST(Harness, NegotiationReplyRead) {
    Harness t(proof_filter("full"));
    ASSERT_NE(t.h, nullptr);
    const qlfi_step *s = qlfi_harness_negotiate(t.h, 6, QLFI_OFFER_ACTIONS, QLFI_OFFER_FLAGS);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->reply, QLFI_REPLY_OPTIONS);
    EXPECT_EQ(s->version, 6u);
    EXPECT_EQ(s->actions, 0x1ffu);
    EXPECT_EQ(s->flags, 0u);
    EXPECT_EQ(str(s->symlists[MACRO_CONNECT]), "j {client_addr}");
    EXPECT_EQ(str(s->symlists[MACRO_EOM]), "mods eom_verdict");
    for (int stage : {MACRO_HELO, MACRO_SENDER, MACRO_RCPT, MACRO_DATA, MACRO_EOH})
        EXPECT_EQ(s->symlists[stage], nullptr) << "stage " << stage;
    EXPECT_EQ(s->nframes, 1u);
    EXPECT_EQ(s->frames[0].letter, 'O');
    EXPECT_EQ(s->nmods, 0u);
}

TEST(Harness, RepliesWithAndWithoutText) {
    Harness t(proof_filter("full"));
    open_conversation(t.h);
    ASSERT_NE(qlfi_harness_mail(t.h, "<a@example.org>", nullptr), nullptr);
    struct Case {
        const char *rcpt;
        char reply;
        const char *text;
    } cases[] = {
        {"<a!reply5@example.com>", QLFI_REPLY_TEXT, "550 5.7.1 refused by [proof]"},
        {"<b!reply4@example.com>", QLFI_REPLY_TEXT, "451 4.3.2 try [later]"},
        {"<c!lines@example.com>", QLFI_REPLY_TEXT, "550-5.7.0 first line\r\n550 5.7.0 second line"},
        {"<d!reject@example.com>", QLFI_REPLY_REJECT, nullptr},
        {"<e!tempfail@example.com>", QLFI_REPLY_TEMPFAIL, nullptr},
        {"<f!odd@example.com>", QLFI_REPLY_NONE, nullptr},
        {"<g@example.com>", QLFI_REPLY_CONTINUE, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rcpt);
        const qlfi_step *s = qlfi_harness_rcpt(t.h, c.rcpt, nullptr);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->reply, c.reply);
        EXPECT_EQ(str(s->text), str(c.text));
        EXPECT_EQ(s->nframes, c.reply == QLFI_REPLY_NONE ? 0u : 1u);
        EXPECT_EQ(s->ended, 0);
    }
}

TEST(Harness, ModificationsInOrder) {
    Harness t(proof_filter("full"));
    open_conversation(t.h);
    const char *args[] = {"SIZE=10", nullptr};
    ASSERT_NE(qlfi_harness_mail(t.h, "<a@example.org>", args), nullptr);
    ASSERT_NE(qlfi_harness_rcpt(t.h, "<b@example.com>", nullptr), nullptr);
    const char *mods[] = {"mods",
                          "addheader chgheader delheader insheader addrcpt addrcpt_par delrcpt chgfrom "
                          "chgfrom_args bigbody quarantine progress emptybody",
                          nullptr};
    ASSERT_NE(qlfi_harness_macros(t.h, MACRO_EOM, mods), nullptr);
    const qlfi_step *s = qlfi_harness_eom(t.h);
    ASSERT_NE(s, nullptr);
    struct Want {
        char kind;
        unsigned long index;
        const char *name;
        const char *value;
    } want[] = {
        {QLFI_MOD_ADDHEADER, 0, "X-Added", "one"},
        {QLFI_MOD_CHGHEADER, 2, "Subject", "changed"},
        {QLFI_MOD_CHGHEADER, 1, "X-Old", ""},
        {QLFI_MOD_INSHEADER, 3, "X-Inserted", "folded\n\tvalue"},
        {QLFI_MOD_ADDRCPT, 0, "<new@example.com>", nullptr},
        {QLFI_MOD_ADDRCPT_PAR, 0, "<par@example.com>", "NOTIFY=NEVER"},
        {QLFI_MOD_DELRCPT, 0, "<old@example.com>", nullptr},
        {QLFI_MOD_CHGFROM, 0, "<from@example.com>", nullptr},
        {QLFI_MOD_CHGFROM, 0, "<from@example.com>", "SIZE=10"},
        {QLFI_MOD_REPLBODY, 0, nullptr, nullptr},
        {QLFI_MOD_QUARANTINE, 0, "held for review", nullptr},
        {QLFI_MOD_PROGRESS, 0, nullptr, nullptr},
        {QLFI_MOD_REPLBODY, 0, nullptr, nullptr},
        {QLFI_MOD_ADDHEADER, 0, "X-Seen", nullptr},
    };
    ASSERT_EQ(s->nmods, std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE("modification " + std::to_string(i));
        const qlfi_mod &m = s->mods[i];
        EXPECT_EQ(m.kind, want[i].kind);
        EXPECT_EQ(m.index, want[i].index);
        EXPECT_EQ(str(m.name), str(want[i].name));
        // X-Seen's value is the filter's hash of the conversation.
        if (want[i].value != nullptr || std::string_view(str(m.name)) != "X-Seen") {
            EXPECT_EQ(str(m.value), str(want[i].value));
        }
    }
    // The big body left in two frames and reads as one; the emptied one is
    // a body of no bytes.
    ASSERT_EQ(s->mods[9].body_len, 70000u);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char *>(s->mods[9].body), 3), "abc");
    EXPECT_EQ(s->mods[9].body[69999], 'a' + 69999 % 26);
    EXPECT_EQ(s->mods[12].body_len, 0u);
    // Frames: 14 modifications with the body in two pieces, then the verdict.
    EXPECT_EQ(s->nframes, 16u);
    EXPECT_EQ(s->frames[s->nframes - 1].letter, 'c');
    EXPECT_EQ(s->reply, QLFI_REPLY_CONTINUE);
}

TEST(Harness, QuitEndsTheConversation) {
    Harness t(proof_filter("full"));
    open_conversation(t.h);
    const qlfi_step *s = qlfi_harness_quit(t.h);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->ended, 1);
    EXPECT_EQ(s->nframes, 0u);
    EXPECT_EQ(qlfi_harness_helo(t.h, "again"), nullptr);
}

TEST(Harness, RefusedNegotiationEndsTheConversation) {
    Harness t(proof_filter("full"));
    ASSERT_NE(t.h, nullptr);
    const qlfi_step *s = qlfi_harness_negotiate(t.h, 1, QLFI_OFFER_ACTIONS, QLFI_OFFER_FLAGS);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->ended, 1);
    EXPECT_EQ(s->reply, QLFI_REPLY_NONE);
    EXPECT_EQ(qlfi_harness_negotiate(t.h, 6, 0, 0), nullptr);
}

// A step refused for its arguments sends nothing: the conversation goes on.
TEST(Harness, InvalidArgumentsRefused) {
    Harness t(proof_filter("full"));
    open_conversation(t.h);
    const char *one_name[] = {"j", nullptr};
    const char *empty[] = {nullptr};
    std::string big(65536, 'x');
    EXPECT_EQ(qlfi_harness_macros(t.h, MACRO_HELO, one_name), nullptr);
    EXPECT_EQ(qlfi_harness_macros(t.h, MACRO_HELO, empty), nullptr);
    EXPECT_EQ(qlfi_harness_macros(t.h, 7, one_name), nullptr);
    EXPECT_EQ(qlfi_harness_connect(t.h, "h", AF_APPLETALK, "x", 1), nullptr);
    EXPECT_EQ(qlfi_harness_connect(t.h, "h", AF_INET, nullptr, 1), nullptr);
    EXPECT_EQ(qlfi_harness_mail(t.h, nullptr, nullptr), nullptr);
    EXPECT_EQ(qlfi_harness_header(t.h, "Subject", nullptr), nullptr);
    EXPECT_EQ(qlfi_harness_body(t.h, "x", 0), nullptr);
    EXPECT_EQ(qlfi_harness_body(t.h, big.data(), big.size()), nullptr);
    EXPECT_EQ(qlfi_harness_helo(nullptr, "h"), nullptr);
    const qlfi_step *s = qlfi_harness_mail(t.h, "<a@example.org>", nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->reply, QLFI_REPLY_CONTINUE);
    qlfi_harness_free(nullptr);
}

TEST(Harness, DescriptorCheckedAsRegistrationChecksIt) {
    filter_desc d = *proof_filter("full");
    d.xxfi_version = 5;
    EXPECT_EQ(qlfi_harness_new(&d), nullptr);
    EXPECT_EQ(std::string(qlfi_lasterror()),
              "proof: qlfi_harness_new: version mismatch application: 5 != vantle: 16777217");
    EXPECT_EQ(qlfi_harness_new(nullptr), nullptr);
}

// What a recording filter saw, read after the harness (and its thread) is gone.
std::vector<std::string> seen;

int record_abort(filter_ctx *) {
    seen.push_back("abort");
    return R_CONTINUE;
}
int record_close(filter_ctx *) {
    seen.push_back("close");
    return R_CONTINUE;
}

TEST(Harness, FreedMidMessageAbortsAndCloses) {
    filter_desc d{};
    d.xxfi_name = "recorder";
    d.xxfi_version = QLFI_VERSION;
    d.xxfi_abort = record_abort;
    d.xxfi_close = record_close;
    seen.clear();
    qlfi_harness *h = qlfi_harness_new(&d);
    open_conversation(h);
    ASSERT_NE(qlfi_harness_mail(h, "<a@example.org>", nullptr), nullptr);
    EXPECT_TRUE(seen.empty());
    qlfi_harness_free(h);
    EXPECT_EQ(seen, (std::vector<std::string>{"abort", "close"}));
}

// Negotiating "no sender step" marks the sender state as one that may be
// left out, for the whole process. After a rejected sender the conversation
// is back after HELO; a recipient is then out of order and dropped, unless
// that mark lets it jump over the sender state.
int ask_no_sender(filter_ctx *, unsigned long f0, unsigned long, unsigned long, unsigned long,
                  unsigned long *pf0, unsigned long *pf1, unsigned long *, unsigned long *) {
    *pf0 = f0 & QLFI_ADDHDRS;
    *pf1 = QLFI_NO_SENDER;
    return R_CONTINUE;
}
int reject_sender(filter_ctx *, char **) {
    return R_REJECT;
}

char recipient_after_rejected_sender() {
    filter_desc d{};
    d.xxfi_name = "strict";
    d.xxfi_version = QLFI_VERSION;
    d.xxfi_sender = reject_sender;
    Harness t(&d);
    open_conversation(t.h);
    const qlfi_step *s = qlfi_harness_mail(t.h, "<a@example.org>", nullptr);
    EXPECT_NE(s, nullptr);
    if (s == nullptr) return '?';
    EXPECT_EQ(s->reply, QLFI_REPLY_REJECT);
    s = qlfi_harness_rcpt(t.h, "<b@example.com>", nullptr);
    EXPECT_NE(s, nullptr);
    return s == nullptr ? '?' : s->reply;
}

TEST(Harness, EachHarnessStartsWithoutSkipMarks) {
    filter_desc marker{};
    marker.xxfi_name = "marker";
    marker.xxfi_version = QLFI_VERSION;
    marker.xxfi_negotiate = ask_no_sender;
    {
        Harness first(&marker);
        open_conversation(first.h);
        // Alive at once, two harnesses share the marks as two connections do.
        EXPECT_EQ(recipient_after_rejected_sender(), QLFI_REPLY_CONTINUE);
    }
    // Made after the first is gone: the initial state again.
    EXPECT_EQ(recipient_after_rejected_sender(), QLFI_REPLY_NONE);
}

}  // namespace
