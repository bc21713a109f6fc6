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
         {Case{"mail server", kMtaBytes, kMtaFrames}, Case{"filter", kFilterBytes, kFilterFrames}}) {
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
