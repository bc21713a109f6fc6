// vantle-drive's patterns: which texts each kind matches, and what a failed
// match says about where the texts differ.
#include <gtest/gtest.h>

#include <string>

#include "pattern.h"

namespace {

using drive::Pattern;

// Checks drive::Pattern against tables of script text. A pattern goes through parse, then matches
// gives the verdict, and where that is false difference describes the mismatch in a sentence. A
// leading = asks for exact comparison; without it the text is a shell pattern and case is ignored.
// shown gives back the pattern in quoted script form.
TEST(DrivePattern, Matches) {
    struct Case {
        const char *pattern;  // as written in a script
        const char *text;
        bool match;
    } cases[] = {
        // Literal: the text itself, case included, no special characters.
        {"=\"550 5.7.1 [policy] refused\"", "550 5.7.1 [policy] refused", true},
        {"=\"550 5.7.1 [policy] refused\"", "550 5.7.1 [POLICY] refused", false},
        {"=550 5.7.1 [policy] refused", "550 5.7.1 [policy] refused", true},
        {"=\"550 *\"", "550 5.7.1 x", false},
        {"=\"550 *\"", "550 *", true},
        {"=a\\r\\nb\\x41c\\\\d\\q", "a\r\nbAc\\d\\q", true},
        {"=", "", true},
        {"=", "x", false},
        // Shell patterns keep their meaning: special characters, case ignored.
        {"\"550 5.7.1 *\"", "550 5.7.1 no mail for the trap", true},
        {"550 5.7.1 [policy] refused", "550 5.7.1 [policy] refused", false},
        {"\"\\[ext] HI\"", "[EXT] hi", true},
        {"x-policy-check", "X-Policy-Check", true},
        {"a?c", "abc", true},
        {"a\\r\\n*", "a\r\nrest", true},
        {"", "anything", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " against " + c.text);
        EXPECT_EQ(Pattern::parse(c.pattern).matches(c.text), c.match);
    }
}

// Offsets count characters of the text, not of the pattern as written: an escaped star followed by
// abc differs from *abd at 3, since the escape and the star stand for one character. In the first
// row the common part ends with the bracket at offset 10, so p against P is 11.
TEST(DrivePattern, DifferenceNamesTheOffset) {
    struct Case {
        const char *pattern;
        const char *text;
        const char *said;
    } cases[] = {
        {"=\"550 5.7.1 [policy] refused\"", "550 5.7.1 [POLICY] refused",
         "first difference at offset 11: expected ...\" 5.7.1 [policy] refused\", actual ...\" 5.7.1 "
         "[POLICY] "
         "refused\""},
        {"=\"abc\"", "ab", "first difference at offset 2: the text ends there; expected \"abc\""},
        {"=\"ab\"", "ab\r\n", "first difference at offset 2: the text goes on: \"ab\\r\\n\""},
        {"\"550 5.7.2 *\"", "550 5.7.1 no mail for the trap",
         "first difference at offset 8 (case ignored): expected \"550 5.7.2 *\", actual \"550 5.7.1 no mail "
         "for "
         "th\"..."},
        {"550 5.7.1 [policy] refused", "550 5.7.1 [policy] refused",
         "the text agrees with the pattern up to offset 10, where the pattern's special character '[' "
         "begins; the "
         "text is the pattern itself: write =\"...\" to compare it as it is"},
        {"\\*abc", "*abd",
         "first difference at offset 3 (case ignored): expected \"\\*abc\", actual \"*abd\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        Pattern p = Pattern::parse(c.pattern);
        // A row that matches stops here, because there would be no difference to describe.
        ASSERT_FALSE(p.matches(c.text));
        EXPECT_EQ(p.difference(c.text), c.said);
    }
}

TEST(DrivePattern, ShownAsWritten) {
    // The exact form keeps its = and its escape as written; the next line shows that single quotes
    // come back as double quotes.
    EXPECT_EQ(Pattern::parse("=\"a\\tb\"").shown(), "=\"a\\tb\"");
    EXPECT_EQ(Pattern::parse("'550 *'").shown(), "\"550 *\"");
}

}  // namespace
