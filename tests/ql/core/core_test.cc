// The string, memory, stream, matching and assertion primitives.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <ql/ql.h>

#if defined(__SANITIZE_ADDRESS__)
// Lets an impossible allocation return NULL, as it does without the
// sanitizer, so that the out-of-memory path can be tested in this tree too.
extern "C" const char *__asan_default_options() {
    return "allocator_may_return_null=1";
}
#endif

namespace {

struct MatchCase {
    const char *text;
    const char *pattern;
    bool matches;
};

// The less obvious rows fix these rules: a "]" directly after "[" or "[!" is a member of the set,
// a "-" just before the closing "]" is literal, and a "[" that is not closed matches itself. A
// backslash takes the next character literally, inside a set too. In the source "\\*" is a pattern
// of two characters, backslash and star.
constexpr MatchCase kMatchCases[] = {
    {"", "", true},           {"", "*", true},
    {"", "?", false},         {"a", "", false},
    {"abc", "abc", true},     {"abc", "ab", false},
    {"abc", "abcd", false},   {"abc", "ABC", false},
    {"abc", "a?c", true},     {"ac", "a?c", false},
    {"abc", "*", true},       {"abc", "a*", true},
    {"abc", "*c", true},      {"abc", "*b*", true},
    {"abc", "*d*", false},    {"abc", "a**c", true},
    {"aXbXc", "a*b*c", true}, {"abcbc", "*bc", true},
    {"abcb", "*bc", false},   {"mailer.debug", "mailer.*", true},
    {"b", "[abc]", true},     {"d", "[abc]", false},
    {"m", "[a-z]", true},     {"M", "[a-z]", false},
    {"5", "[0-9a-f]", true},  {"d", "[!abc]", true},
    {"a", "[!abc]", false},   {"a", "[^abc]", false},
    {"]", "[]a]", true},      {"a", "[]a]", true},
    {"]", "[!]a]", false},    {"-", "[a-]", true},
    {"[", "[", true},         {"[ab", "[ab", true},
    {"*", "\\*", true},       {"x", "\\*", false},
    {"?", "\\?", true},       {"a*b", "a\\*b", true},
    {"]", "[\\]]", true},     {"\\", "\\\\", true},
    {"\xe4", "?", true},      {"\xe4", "[\xe0-\xef]", true},
};

TEST(QlMatch, Table) {
    for (const auto &c : kMatchCases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\" pattern \"" + c.pattern + "\"");
        EXPECT_EQ(ql_match(c.text, c.pattern) != 0, c.matches);
    }
    // A null text or pattern is no match, even against "*", which does match an empty text.
    EXPECT_EQ(ql_match(nullptr, "*"), 0);
    EXPECT_EQ(ql_match("a", nullptr), 0);
}

// A backtracking matcher takes exponential time on this; the two-pointer
// walk finishes at once. Both the failing and the matching case are asked.
TEST(QlMatch, HostileManyStars) {
    // The pattern is 200 times "*a", so it needs at least 200 letters: 4000 match and 199 fail by
    // one. Adding "*b" makes the first text fail only for want of a final b, after a huge number
    // of ways to share the letters among the stars.
    std::string text(4000, 'a');
    std::string pattern;
    for (int i = 0; i < 200; ++i) pattern += "*a";
    EXPECT_EQ(ql_match(text.c_str(), (pattern + "*b").c_str()), 0);
    EXPECT_NE(ql_match((text + "b").c_str(), (pattern + "*b").c_str()), 0);
    EXPECT_NE(ql_match(text.c_str(), pattern.c_str()), 0);
    EXPECT_EQ(ql_match(std::string(199, 'a').c_str(), pattern.c_str()), 0);
}

// The result is the full source length whatever was copied, so a caller sees truncation when it is
// not below `size`: "hello" with size 5 returns 5 and stores "hell".
TEST(QlStrlcpy, CopiesAndTruncates) {
    struct Case {
        const char *src;
        size_t size;
        const char *expected;
    } const cases[] = {
        {"hello", 10, "hello"}, {"hello", 6, "hello"}, {"hello", 5, "hell"}, {"hello", 1, ""}, {"", 4, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.src) + " size " + std::to_string(c.size));
        char buf[16];
        // The filler shows how far the copy went. Each size in the table must stay below 16, as
        // buf[c.size] is read afterwards.
        memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(ql_strlcpy(buf, c.src, c.size), strlen(c.src));
        EXPECT_STREQ(buf, c.expected);
        EXPECT_EQ(buf[c.size], 'Z') << "wrote past size";
    }
    char untouched[2] = {'Z', 'Z'};
    // Size 0 leaves no room even for the terminator, so nothing is written and only the length
    // comes back.
    EXPECT_EQ(ql_strlcpy(untouched, "abc", 0), 3u);
    EXPECT_EQ(untouched[0], 'Z');
}

TEST(QlSnprintf, FormatsAndTruncates) {
    char buf[8];
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(ql_snprintf(buf, sizeof buf, "%s.%d", "ab", 42), 5);
    EXPECT_STREQ(buf, "ab.42");
    memset(buf, 'Z', sizeof buf);
    // The result is the length of the untruncated text: "aliases.db" has 7 + 1 + 2 = 10
    // characters, of which size 4 leaves three and the terminator.
    EXPECT_EQ(ql_snprintf(buf, 4, "%s.%s", "aliases", "db"), 10);
    EXPECT_STREQ(buf, "ali");
    EXPECT_EQ(buf[4], 'Z');
}

// A count beyond the string's end stops at its terminator, and a count of 0 still gives an
// allocated empty string. The caller frees the copy.
TEST(QlStrndup, CopiesAtMostN) {
    struct Case {
        const char *src;
        size_t n;
        const char *expected;
    } const cases[] = {{"hello", 3, "hel"}, {"hello", 5, "hello"}, {"hello", 99, "hello"}, {"hello", 0, ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.n);
        char *copy = ql_strndup_x(c.src, c.n);
        ASSERT_NE(copy, nullptr);
        EXPECT_STREQ(copy, c.expected);
        free(copy);
    }
    // Only the first n bytes may be read: the source need not be terminated.
    const char unterminated[3] = {'x', 'y', 'z'};
    char *copy = ql_strndup_x(unterminated, sizeof unterminated);
    EXPECT_STREQ(copy, "xyz");
    free(copy);
}

// The map has an entry for each of the 256 byte values. 'A' (65) maps to 97, while bytes from 128
// up map to themselves, so accented letters in 8-bit character sets are not folded.
TEST(Charmap, FoldsAsciiUpperCaseOnly) {
    for (int c = 0; c < 256; ++c) {
        int expected = (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
        EXPECT_EQ(charmap[c], expected) << "byte " << c;
    }
}

// ql_io_vfprintf takes a va_list, so this wrapper lets the tests pass ordinary arguments. It
// returns the count unchanged, negative on a null stream.
int io_printf(QlFile *stream, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = ql_io_vfprintf(stream, -2, fmt, ap);
    va_end(ap);
    return n;
}

std::string read_all(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(QlIo, OpenPrintFlushClose) {
    std::string dir = (std::filesystem::temp_directory_path() / "ql_io_XXXXXX").string();
    // mkdtemp replaces the X's inside `dir` itself, so the path of the file can only be built
    // after this call.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    std::string path = dir + "/out";

    QlFile *f = ql_io_open(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << strerror(errno);
    EXPECT_EQ(io_printf(f, "%s=%d\n", "level", 7), 8);
    EXPECT_EQ(ql_io_flush(f, -2), 0);
    // The file is read through a separate stream while `f` is still open, so text left in the
    // buffer of `f` would be missing here.
    EXPECT_EQ(read_all(path), "level=7\n") << "flush must reach the file";
    EXPECT_EQ(io_printf(f, "tail\n"), 5);
    EXPECT_EQ(ql_io_close(f, -2), 0);
    EXPECT_EQ(read_all(path), "level=7\ntail\n");

    // Cleared first, so that the ENOENT checked below must come from this open.
    errno = 0;
    EXPECT_EQ(ql_io_open((dir + "/no/such/file").c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    std::filesystem::remove_all(dir);
}

// Printing to a null stream reports an error, whereas flushing and closing one count as success.
TEST(QlIo, NullStreamDoesNothing) {
    EXPECT_LT(io_printf(nullptr, "x"), 0);
    EXPECT_EQ(ql_io_flush(nullptr, -2), 0);
    EXPECT_EQ(ql_io_close(nullptr, -2), 0);
}

TEST(QlIo, PredefinedStreamsSurviveClose) {
    ASSERT_NE(QlIoF[0], nullptr);
    ASSERT_NE(QlIoF[1], nullptr);
    ASSERT_NE(QlIoF[2], nullptr);
    // Closing a predefined stream reports success but must leave the descriptor open; fcntl with
    // F_GETFD fails on a closed one.
    EXPECT_EQ(ql_io_close(QlIoF[2], -2), 0);
    EXPECT_EQ(fcntl(STDERR_FILENO, F_GETFD) >= 0, true) << "standard error was closed";
    // An empty string prints 0 characters, which passes the check without adding anything to the
    // test's output.
    EXPECT_GT(io_printf(QlIoF[2], "%s", ""), -1);
    EXPECT_EQ(fputs("", stderr) >= 0, true);
}

TEST(QlRequireDeathTest, ReportsShortNameAndLine) {
    // The QL_REQUIRE under test must stay on the line directly after this one, since its message
    // contains that line number.
    const int line = __LINE__ + 1;
    // The pattern is a regular expression, hence the escaped parentheses and plus. The anchors
    // demand that the message is all the dying process writes to standard error.
    EXPECT_DEATH(QL_REQUIRE(1 + 1 == 3),
                 "^core_test:" + std::to_string(line) + ": QL_REQUIRE\\(1 \\+ 1 == 3\\) failed\n$");
    QL_REQUIRE(1 + 1 == 2);  // a true condition passes
}

TEST(QlRequireDeathTest, AbortAtStripsDirectoriesAndExtension) {
    EXPECT_DEATH(ql_abort_at("some/dir/debug.cc", 12, "stop"), "^debug:12: stop\n$");
}

TEST(QlMallocDeathTest, OutOfMemoryEndsTheProcess) {
    void *p = ql_malloc_tagged_x(16, __FILE__, __LINE__, QlHeapGroup);
    ASSERT_NE(p, nullptr);
    free(p);
    // Half of the address range cannot be allocated, so the call has to take its failure path. The
    // "(^|\n)" accepts lines before the message, such as the sanitizer's own warning about the
    // size.
    EXPECT_DEATH(ql_malloc_tagged_x(SIZE_MAX / 2, "map.cc", 7, 3), "(^|\n)map:7: out of memory allocating");
}

}  // namespace
