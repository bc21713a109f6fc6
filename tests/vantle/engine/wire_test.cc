// The codec against byte fixtures written out by hand, and the library
// against the same bytes: a fault in the codec cannot hide behind the test
// peer, the driver and the library all using it.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine_fixture.h"
#include "wire/codec.h"

namespace {

using namespace std::string_literals;
using vwire::decoder;
using vwire::frame;

// Fixtures keep one frame to a line: length, letter, payload.
// clang-format off

// A whole conversation, mail server's side: negotiation (version 6, actions
// 0x01, flags 0), connect from mx [1.2.3.4] port 25, HELO, MAIL, RCPT, body
// chunk, end of message, quit.
const std::string kMtaBytes =
    "\0\0\0\x0d"s "O" "\0\0\0\x06"s "\0\0\0\x01"s "\0\0\0\0"s
    "\0\0\0\x0f"s "C" "mx\0"s "4" "\0\x19"s "1.2.3.4\0"s
    "\0\0\0\x03"s "H" "h\0"s
    "\0\0\0\x09"s "M" "<a@b.c>\0"s
    "\0\0\0\x09"s "R" "<d@e.f>\0"s
    "\0\0\0\x04"s "B" "hi\n"
    "\0\0\0\x01"s "E"
    "\0\0\0\x01"s "Q";

const std::vector<frame> kMtaFrames = {
    {'O', "\0\0\0\x06\0\0\0\x01\0\0\0\0"s},
    {'C', "mx\0" "4" "\0\x19" "1.2.3.4\0"s},
    {'H', "h\0"s},
    {'M', "<a@b.c>\0"s},
    {'R', "<d@e.f>\0"s},
    {'B', "hi\n"},
    {'E', ""},
    {'Q', ""},
};

// The filter's side of it: options (version 6, actions 0x01, flags 0), a
// continue for each of connect, HELO, MAIL, RCPT and the body chunk, then a
// header added and an accept at end of message.
const std::string kFilterBytes =
    "\0\0\0\x0d"s "O" "\0\0\0\x06"s "\0\0\0\x01"s "\0\0\0\0"s
    "\0\0\0\x01"s "c"
    "\0\0\0\x01"s "c"
    "\0\0\0\x01"s "c"
    "\0\0\0\x01"s "c"
    "\0\0\0\x01"s "c"
    "\0\0\0\x07"s "h" "X-A\0" "1\0"s
    "\0\0\0\x01"s "a";

const std::vector<frame> kFilterFrames = {
    {'O', "\0\0\0\x06\0\0\0\x01\0\0\0\0"s},
    {'c', ""}, {'c', ""}, {'c', ""}, {'c', ""}, {'c', ""},
    {'h', "X-A\0" "1\0"s},
    {'a', ""},
};

// A second one, with the negotiation carrying a symbol list and a message
// refused at its recipient: the mail server offers version 6, actions 0x101
// (headers and symbol lists), flags 0; connect macro j=mx; connect from
// client [192.0.2.7] port 587; HELO; MAIL with an ESMTP argument; recipient
// macro {rcpt_addr}=x@y.z; RCPT; abort; quit.
const std::string kMtaBytes2 =
    "\0\0\0\x0d"s "O" "\0\0\0\x06"s "\0\0\x01\x01"s "\0\0\0\0"s
    "\0\0\0\x07"s "D" "C" "j\0"s "mx\0"s
    "\0\0\0\x15"s "C" "client\0"s "4" "\x02\x4b"s "192.0.2.7\0"s
    "\0\0\0\x03"s "H" "h\0"s
    "\0\0\0\x10"s "M" "<a@b.c>\0"s "SIZE=5\0"s
    "\0\0\0\x14"s "D" "R" "{rcpt_addr}\0"s "x@y.z\0"s
    "\0\0\0\x09"s "R" "<x@y.z>\0"s
    "\0\0\0\x01"s "A"
    "\0\0\0\x01"s "Q";

const std::vector<frame> kMtaFrames2 = {
    {'O', "\0\0\0\x06\0\0\x01\x01\0\0\0\0"s},
    {'D', "Cj\0mx\0"s},
    {'C', "client\0" "4" "\x02\x4b" "192.0.2.7\0"s},
    {'H', "h\0"s},
    {'M', "<a@b.c>\0SIZE=5\0"s},
    {'D', "R{rcpt_addr}\0x@y.z\0"s},
    {'R', "<x@y.z>\0"s},
    {'A', ""},
    {'Q', ""},
};

// The filter's side: options (version 6, the offered actions 0x101, flags
// 0, then slot 3 with its list), a continue each for connect, HELO and MAIL,
// the reply text for the refused recipient; nothing for macros, abort, quit.
const std::string kFilterBytes2 =
    "\0\0\0\x1d"s "O" "\0\0\0\x06"s "\0\0\x01\x01"s "\0\0\0\0"s "\0\0\0\x03"s "{rcpt_addr}\0"s
    "\0\0\0\x01"s "c"
    "\0\0\0\x01"s "c"
    "\0\0\0\x01"s "c"
    "\0\0\0\x0e"s "y" "550 5.7.1 no\0"s;

const std::vector<frame> kFilterFrames2 = {
    {'O', "\0\0\0\x06\0\0\x01\x01\0\0\0\0\0\0\0\x03{rcpt_addr}\0"s},
    {'c', ""}, {'c', ""}, {'c', ""},
    {'y', "550 5.7.1 no\0"s},
};

// clang-format on

std::string encode_all(const std::vector<frame> &frames) {
    std::string out;
    for (const auto &f : frames) vwire::append_frame(out, f.letter, f.payload);
    return out;
}

// Feeds bytes in pieces of `cut` and collects every frame as it completes.
std::vector<frame> decode_all(std::string_view bytes, size_t cut, decoder::status *end) {
    decoder d;
    std::vector<frame> out;
    frame f;
    while (!bytes.empty()) {
        d.feed(bytes.substr(0, cut));
        bytes.remove_prefix(std::min(cut, bytes.size()));
        while ((*end = d.next(f)) == decoder::status::frame) out.push_back(f);
    }
    return out;
}

TEST(Wire, GoldenConversationsEncodeAndDecodeByteForByte) {
    struct Case {
        const char *side;
        const std::string &bytes;
        const std::vector<frame> &frames;
    };
    for (const Case &c :
         {Case{"mail server", kMtaBytes, kMtaFrames}, Case{"filter", kFilterBytes, kFilterFrames},
          Case{"mail server, second", kMtaBytes2, kMtaFrames2},
          Case{"filter, second", kFilterBytes2, kFilterFrames2}}) {
        SCOPED_TRACE(c.side);
        EXPECT_EQ(encode_all(c.frames), c.bytes);
        for (size_t cut : {size_t{1}, size_t{3}, size_t{5}, c.bytes.size()}) {
            SCOPED_TRACE(cut);
            decoder::status end = decoder::status::frame;
            EXPECT_EQ(decode_all(c.bytes, cut, &end), c.frames);
            EXPECT_EQ(end, decoder::status::more);
        }
    }
}

TEST(Wire, LibraryAnswersTheGoldenConversationWithTheGoldenReplies) {
    va_test_reset_next_states();
    et::Recorder rec;
    rec.hooks["eom"] = [](filter_ctx *ctx) { ASSERT_EQ(qlfi_addheader(ctx, "X-A", "1"), 0); };
    rec.queue("eom", {R_ACCEPT});
    filter_desc desc = et::recording_desc(QLFI_VERSION, QLFI_ADDHDRS);
    et::RunResult r = et::run(desc, rec, kMtaBytes);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.replies, kFilterFrames);
}

TEST(Wire, LibraryAnswersTheSecondGoldenConversationWithItsReplies) {
    va_test_reset_next_states();
    et::Recorder rec;
    rec.hooks["negotiate"] = [](filter_ctx *ctx) {
        ASSERT_EQ(qlfi_setsymlist(ctx, MACRO_RCPT, "{rcpt_addr}"), 0);
    };
    std::string rcpt_macro;
    rec.hooks["rcpt"] = [&](filter_ctx *ctx) {
        const char *v = qlfi_getsymval(ctx, "{rcpt_addr}");
        rcpt_macro = v != nullptr ? v : "(none)";
        ASSERT_EQ(qlfi_setreply(ctx, "550", "5.7.1", "no"), 0);
    };
    rec.queue("rcpt", {R_REJECT});
    filter_desc desc = et::recording_desc(QLFI_VERSION, QLFI_ADDHDRS | QLFI_SETSYMLIST);
    et::RunResult r = et::run(desc, rec, kMtaBytes2);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.replies, kFilterFrames2);
    EXPECT_EQ(rcpt_macro, "x@y.z");
    EXPECT_EQ(rec.count("abort"), 1);
}

TEST(Wire, LengthFieldsOutOfRangeBreakTheStreamAsSoonAsTheyAreIn) {
    struct Case {
        const char *what;
        std::string bytes;
        uint32_t max;
        decoder::status want;
    };
    const Case cases[] = {
        {"length 0", "\0\0\0\0"s, vwire::kFrameMax, decoder::status::bad_length},
        {"one above the cap", vwire::be32(vwire::kFrameMax + 1), vwire::kFrameMax,
         decoder::status::bad_length},
        {"the cap itself, payload still to come", vwire::be32(vwire::kFrameMax) + "B", vwire::kFrameMax,
         decoder::status::more},
        {"a small cap", vwire::encode_frame('c', "xyz"), 3, decoder::status::bad_length},
        {"three bytes of a length", "\0\0\0"s, vwire::kFrameMax, decoder::status::more},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        decoder d(c.max);
        d.feed(c.bytes);
        frame f;
        EXPECT_EQ(d.next(f), c.want);
        if (c.want == decoder::status::bad_length) {
            EXPECT_EQ(d.bad_field(), vwire::get_be32(c.bytes));
            // Nothing after a bad length is a frame, whatever follows.
            d.feed(vwire::encode_frame('c'));
            EXPECT_EQ(d.next(f), decoder::status::bad_length);
        }
    }
}

TEST(Wire, RoundTripKeepsEveryByteOfThePayload) {
    std::string all(256, '\0');
    for (int i = 0; i < 256; ++i) all[i] = static_cast<char>(i);
    const std::vector<frame> frames = {
        {'B', all}, {'B', std::string(vwire::kChunkMax, 'x')}, {'\0', ""}, {'\xff', "\0"s}};
    decoder::status end = decoder::status::frame;
    EXPECT_EQ(decode_all(encode_all(frames), 4093, &end), frames);
    EXPECT_EQ(end, decoder::status::more);
}

}  // namespace
