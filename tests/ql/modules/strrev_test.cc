// Comparison from the ends of strings, exact and with letter case folded.
#include <string>

#include <gtest/gtest.h>

#include <ql/ql.h>

namespace {
int sign(int v) {
    return (v > 0) - (v < 0);
}

// Bytes are compared from the end, and the first difference is the result. If one string runs out
// first, the longer is greater by 1. For "mail.EXAMPLE.org" and "example.org" the exact result is
// 'E' - 'e' = -32; folded, the whole second string matches, giving 1.
TEST(StrRev, ComparisonTable) {
    const struct {
        const char *s1;
        const char *s2;
        int exact;
        int folded;
    } cases[] = {
        {"", "", 0, 0},
        {"", "a", -1, -1},
        {"a", "", 1, 1},
        {"abc", "bc", 1, 1},
        {"bc", "abc", -1, -1},
        {"abc", "abc", 0, 0},
        {"abc", "xbc", 'a' - 'x', 'a' - 'x'},
        {"ab", "ac", -1, -1},
        {"z\xff", "z\x01", 254, 254},  // bytes compare unsigned
        {"\x80", "a\x80", -1, -1},
        {"ABC", "bc", 'C' - 'c', 1},
        {"Abc", "aBC", 'c' - 'C', 0},
        {"Z", "a", 'Z' - 'a', 'z' - 'a'},  // the difference is taken after folding
        {"mail.EXAMPLE.org", "example.org", 'E' - 'e', 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.s1 + "\" vs \"" + c.s2 + "\"");
        EXPECT_EQ(ql_strrevcmp(c.s1, c.s2), c.exact);
        EXPECT_EQ(ql_strrevcasecmp(c.s1, c.s2), c.folded);
        // Swapping the arguments must reverse the order; only the sign is compared.
        EXPECT_EQ(sign(ql_strrevcmp(c.s2, c.s1)), -sign(c.exact));
        EXPECT_EQ(sign(ql_strrevcasecmp(c.s2, c.s1)), -sign(c.folded));
    }
}
}  // namespace
