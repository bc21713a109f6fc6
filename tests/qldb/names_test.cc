// File names built from a map name and an extension.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <qldb/qldb.h>

namespace {

// The size is what the call is told, not the real buffer length, and it is signed so that a
// negative size can be passed. Refused rows hold a null result, because the test then compares the
// buffer with its earlier content.
struct NameCase {
    const char *label;
    const char *name;
    const char *extension;
    int size;
    int status;
    const char *result;  // expected buffer when status is 0
};

// Room is needed for name, dot, extension and NUL: "aliases" with "db" takes 7 + 1 + 2 + 1 = 11
// bytes, so 11 fits and 10 does not. The same sum applies when the suffix is already there:
// "aliases.db" asks for 10 + 1 + 2 + 1 = 14, so 13 is refused although the unchanged name would
// fit in 11.
constexpr NameCase kNameCases[] = {
    {"plain name", "aliases", "db", 100, 0, "aliases.db"},
    {"already has the extension", "aliases.db", "db", 100, 0, "aliases.db"},
    {"name equal to the extension", "db", "db", 100, 0, "db.db"},
    {"dot and extension only", ".db", "db", 100, 0, ".db"},
    {"extension compared with case", "x.DB", "db", 100, 0, "x.DB.db"},
    {"extension without its dot", "aliasesdb", "db", 100, 0, "aliasesdb.db"},
    {"path with directories", "/etc/mail/access", "db", 100, 0, "/etc/mail/access.db"},
    {"exact fit", "aliases", "db", 11, 0, "aliases.db"},
    {"one byte short", "aliases", "db", 10, QLDB_ST_NAME_TOO_LONG, nullptr},
    {"room test before the suffix test", "aliases.db", "db", 13, QLDB_ST_NAME_TOO_LONG, nullptr},
    {"suffix name with room", "aliases.db", "db", 14, 0, "aliases.db"},
    {"zero size", "a", "db", 0, QLDB_ST_NAME_TOO_LONG, nullptr},
    {"negative size", "a", "db", -1, QLDB_ST_NAME_TOO_LONG, nullptr},
};

TEST(QldbAddExtension, BuildsNamesAndRefusesWhatDoesNotFit) {
    for (const NameCase &c : kNameCases) {
        SCOPED_TRACE(c.label);
        char buffer[128];
        // The fill leaves a string of 127 X characters, so even a lone NUL written by a refused
        // call would shorten it and show up in the comparison.
        std::memset(buffer, 'X', sizeof buffer);
        buffer[sizeof buffer - 1] = '\0';
        const std::string before = buffer;
        EXPECT_EQ(qldb_add_extension(buffer, c.size, c.name, c.extension), c.status);
        if (c.status == 0) {
            EXPECT_STREQ(buffer, c.result);
        } else {
            EXPECT_EQ(std::string(buffer), before) << "a refused name must leave the buffer alone";
        }
    }
}

TEST(QldbAddExtension, NullPointersAreRefused) {
    char buffer[16] = "untouched";
    EXPECT_EQ(qldb_add_extension(nullptr, 16, "a", "db"), QLDB_ST_BAD_ARGUMENT);
    EXPECT_EQ(qldb_add_extension(buffer, 16, nullptr, "db"), QLDB_ST_BAD_ARGUMENT);
    EXPECT_EQ(qldb_add_extension(buffer, 16, "a", nullptr), QLDB_ST_BAD_ARGUMENT);
    // The null test comes before the room test.
    EXPECT_EQ(qldb_add_extension(buffer, 0, nullptr, "db"), QLDB_ST_BAD_ARGUMENT);
    EXPECT_STREQ(buffer, "untouched");
}

TEST(QldbAddExtension, NameBufferHoldsLongestName) {
    // Every call that builds a name uses QLDB_NAME_BUF: name + ".db" + NUL.
    const std::string longest(QLDB_NAME_BUF - 4, 'n');
    // One character more than fits: (QLDB_NAME_BUF - 3) + 3 + 1 is QLDB_NAME_BUF + 1.
    const std::string too_long(QLDB_NAME_BUF - 3, 'n');
    char buffer[QLDB_NAME_BUF];
    EXPECT_EQ(qldb_add_extension(buffer, sizeof buffer, longest.c_str(), "db"), 0);
    EXPECT_EQ(std::strlen(buffer), static_cast<size_t>(QLDB_NAME_BUF - 1));
    EXPECT_EQ(qldb_add_extension(buffer, sizeof buffer, too_long.c_str(), "db"), QLDB_ST_NAME_TOO_LONG);
}

}  // namespace
