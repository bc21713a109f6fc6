// Texts of the exit statuses 64 to 78, and of every other status.
#include <climits>
#include <string>

#include <gtest/gtest.h>

#include <ql/ql.h>

namespace {
// The text starts at offset 11: one leading character, three digits, a space, five characters of
// the dotted code and a space. For status 67, " 550 5.1.1 User unknown" gives "User unknown".
TEST(ExitMsg, StatusTable) {
    const struct {
        int status;
        const char *entry;
    } cases[] = {
        {64, " 500 5.0.0 Command line usage error"},
        {65, " 501 5.6.0 Data format error"},
        {66, ":550 5.3.0 Cannot open input"},
        {67, " 550 5.1.1 User unknown"},
        {68, " 550 5.1.2 Host unknown"},
        {69, " 554 5.0.0 Service unavailable"},
        {70, ":554 5.3.0 Internal error"},
        {71, ":451 4.0.0 Operating system error"},
        {72, ":554 5.3.5 System file missing"},
        {73, ":550 5.0.0 Can't create output"},
        {74, ":451 4.0.0 I/O error"},
        {75, " 450 4.0.0 Deferred"},
        {76, " 554 5.5.0 Remote protocol error"},
        {77, ":550 5.0.0 Insufficient permission"},
        {78, " 554 5.3.5 Local configuration error"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_STREQ(ql_sysexmsg(c.status), c.entry);
        EXPECT_STREQ(ql_sysexitmsg(c.status), c.entry + 11);
        EXPECT_STREQ(ql_strexit(c.status), c.entry + 11);
    }
}

// 63 and 79 lie just outside the table. The extremes probe the index arithmetic: INT_MIN - 64 does
// not fit an int, while INT_MIN + 64 less 64 is exactly INT_MIN.
TEST(ExitMsg, StatusesOutsideTheTable) {
    for (int status : {63, 79, -1, 0, INT_MIN, INT_MAX, INT_MIN + 64}) {
        SCOPED_TRACE(status);
        EXPECT_EQ(ql_sysexmsg(status), nullptr);
        EXPECT_EQ(ql_sysexitmsg(status), nullptr);
        EXPECT_EQ(std::string(ql_strexit(status)), "Unknown exit status " + std::to_string(status));
    }
}

TEST(ExitMsg, UnknownStatusesShareOneBuffer) {
    const char *first = ql_strexit(5);
    EXPECT_STREQ(ql_strexit(75), "Deferred");
    EXPECT_STREQ(first, "Unknown exit status 5");  // a status in the table leaves the buffer alone
    // The longest case: 20 characters of text, 11 of number and the terminator take 32 bytes. The
    // call overwrites what first points to, so a caller must copy an unknown status text to keep
    // it.
    const char *second = ql_strexit(-2147483647 - 1);
    EXPECT_EQ(second, first);
    EXPECT_STREQ(first, "Unknown exit status -2147483648");
}
}  // namespace
