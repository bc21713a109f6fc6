/*
 * Builds a table at compile time that maps A to Z to lower case and leaves other bytes alone, and
 * exports it with C linkage for case-blind comparison.
 */
#include <array>

#include <ql/ql.h>

namespace {
constexpr std::array<unsigned char, 256> make_charmap() {
    std::array<unsigned char, 256> map{};
    for (int c = 0; c < 256; ++c)
        map[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return map;
}
constexpr auto kCharmap = make_charmap();
static_assert(kCharmap['Q'] == 'q' && kCharmap['q'] == 'q' && kCharmap[0xC4] == 0xC4);
}  // namespace

extern "C" {
// A plain array cannot be initialised from a std::array, so ROW lists eight elements at a time and
// 32 rows fill 256.
const unsigned char charmap[256] = {
#define ROW(b)                                                                                        \
    kCharmap[b], kCharmap[b + 1], kCharmap[b + 2], kCharmap[b + 3], kCharmap[b + 4], kCharmap[b + 5], \
        kCharmap[b + 6], kCharmap[b + 7]
    ROW(0),   ROW(8),   ROW(16),  ROW(24),  ROW(32),  ROW(40),  ROW(48),  ROW(56),
    ROW(64),  ROW(72),  ROW(80),  ROW(88),  ROW(96),  ROW(104), ROW(112), ROW(120),
    ROW(128), ROW(136), ROW(144), ROW(152), ROW(160), ROW(168), ROW(176), ROW(184),
    ROW(192), ROW(200), ROW(208), ROW(216), ROW(224), ROW(232), ROW(240), ROW(248),
#undef ROW
};
}
