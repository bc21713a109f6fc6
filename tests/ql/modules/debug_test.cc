// Debug activation settings: parsing of settings strings, which setting
// wins, the cache of levels and its invalidation, the precondition stops and
// the debug output stream.
//
// Settings accumulate for the life of the process, so every test uses
// patterns and names of its own.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include <ql/ql.h>

namespace {
using Items = std::vector<std::pair<std::string, int>>;

// Parses settings and returns the records it added, oldest first.
Items added_by(const char *settings) {
    const QlDebugSetting *before = QlDebugSettings;
    ql_debug_addsettings_x(settings);
    Items items;
    for (const QlDebugSetting *s = QlDebugSettings; s != before; s = s->next)
        items.insert(items.begin(), {s->pattern, s->level});
    return items;
}

// Debug objects on the stack must be off the loaded list before they go out
// of scope; adding a setting empties the list. Declare after the objects.
struct UnloadAtScopeEnd {
    ~UnloadAtScopeEnd() { ql_debug_addsetting_x("unload_at_scope_end", 0); }
};

TEST(DebugSettings, SettingsStringTable) {
    const struct {
        const char *settings;
        Items items;
    } cases[] = {
        {"", {}},
        {",,,", {}},
        {"a", {{"a", 1}}},
        {"a.0", {{"a", 0}}},
        {"a.", {{"a", 0}}},
        {"a.x", {{"a", 0}}},
        {".5", {{"", 5}}},
        {".", {{"", 0}}},
        {"a.2.5", {{"a", 2}}},
        {"a.12x,b.4", {{"a", 12}, {"b", 4}}},
        {",a,,b.3,", {{"a", 1}, {"b", 3}}},
        {"a.3x.7,b", {{"a", 3}, {"b", 1}}},
        {" a", {{" a", 1}}},
        {"a .2", {{"a ", 2}}},
        {"x*y.7", {{"x*y", 7}}},
        {"a.007", {{"a", 7}}},
        {"a.2147483647", {{"a", 2147483647}}},
        {"a.2147483648", {{"a", 0}}},
        {"a.4294967296", {{"a", 0}}},
        {"a.4294967297", {{"a", 1}}},
        {"a.99999999999", {{"a", 1215752191}}},  // 99999999999 mod 2^32
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("settings \"") + c.settings + "\"");
        EXPECT_EQ(added_by(c.settings), c.items);
    }
}

TEST(DebugSettings, ParsedPatternsAreCopies) {
    char settings[] = "copied_pattern.6";
    ql_debug_addsettings_x(settings);
    memset(settings, 'z', strlen(settings));
    EXPECT_STREQ(QlDebugSettings->pattern, "copied_pattern");
    EXPECT_NE(QlDebugSettings->pattern, settings);
}

TEST(DebugSettings, SingleSettingKeepsCallersPattern) {
    static const char pattern[] = "kept_pattern";
    ql_debug_addsetting_x(pattern, 3);
    EXPECT_EQ(QlDebugSettings->pattern, pattern);
    EXPECT_EQ(QlDebugSettings->level, 3);
}

TEST(DebugSettings, NewestMatchingSettingWins) {
    const struct {
        const char *settings;
        const char *name;
        int level;
    } cases[] = {
        {"prec_a.1,prec_a.3", "prec_a", 3},       {"prec_b.3,prec_b.1", "prec_b", 1},
        {"prec_c*.4,prec_other.9", "prec_c1", 4},  // a newer setting that does not match changes nothing
        {"prec_d?.5,prec_d2.2", "prec_d1", 5},    {"prec_e.2", "prec_unmatched", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.settings);
        ql_debug_addsettings_x(c.settings);
        QlDebugObject object = QL_DEBUG_INIT(c.name);
        UnloadAtScopeEnd unload;
        EXPECT_EQ(ql_debug_loadlevel(&object), c.level);
    }
}

bool on_loaded_list(const QlDebugObject *object) {
    int seen = 0;
    for (const QlDebugObject *o = QlDebugInitialized; o != nullptr; o = o->next) seen += o == object;
    EXPECT_LE(seen, 1) << object->name << " is on the loaded list more than once";
    return seen == 1;
}

TEST(DebugSettings, LevelsAreCachedUntilASettingIsAdded) {
    // Names of this run only, so that the test can run again in one process.
    static int run = 0;
    const std::string suffix = std::to_string(++run);
    const std::string name_one = "cache_one_" + suffix, name_two = "cache_two_" + suffix;
    QlDebugObject one = QL_DEBUG_INIT(name_one.c_str());
    QlDebugObject two = QL_DEBUG_INIT(name_two.c_str());
    UnloadAtScopeEnd unload;
    EXPECT_EQ(one.magic, QlDebugMagic);
    EXPECT_STREQ(QlDebugMagic, "ql_debug");
    EXPECT_EQ(one.level, QL_DEBUG_UNLOADED);
    EXPECT_FALSE(on_loaded_list(&one));

    // Queried before any setting names it: level 0, but loaded all the same.
    EXPECT_EQ(ql_debug_loadlevel(&one), 0);
    EXPECT_EQ(ql_debug_loadlevel(&one), 0);
    EXPECT_EQ(ql_debug_loadactive(&two, 1), 0);
    EXPECT_EQ(QlDebugInitialized, &two);
    EXPECT_EQ(two.next, &one);
    EXPECT_TRUE(on_loaded_list(&one));
    EXPECT_TRUE(on_loaded_list(&two));

    ql_debug_addsettings_x((name_one + ".2").c_str());
    EXPECT_EQ(one.level, QL_DEBUG_UNLOADED);
    EXPECT_EQ(two.level, QL_DEBUG_UNLOADED);
    EXPECT_EQ(QlDebugInitialized, nullptr);
    EXPECT_EQ(ql_debug_loadlevel(&one), 2);
    EXPECT_TRUE(on_loaded_list(&one));
    EXPECT_FALSE(on_loaded_list(&two));

    // A loaded object answers from its cache without looking at the settings.
    QlDebugSettings->level = 9;
    EXPECT_EQ(ql_debug_loadlevel(&one), 2);
    EXPECT_EQ(ql_debug_loadactive(&one, 2), 1);
    EXPECT_EQ(ql_debug_loadactive(&one, 3), 0);
    EXPECT_EQ(ql_debug_loadactive(&one, 0), 1);
    EXPECT_EQ(ql_debug_loadactive(&one, -5), 1);
    EXPECT_EQ(ql_debug_loadactive(&two, 0), 1);

    ql_debug_addsettings_x(("cache_t*_" + suffix + ".5").c_str());
    EXPECT_EQ(ql_debug_loadlevel(&one), 9);
    EXPECT_EQ(ql_debug_loadactive(&two, 5), 1);
}

TEST(DebugSettingsDeathTest, PreconditionsStopTheProcess) {
    EXPECT_EXIT(ql_debug_addsetting_x(nullptr, 1), testing::KilledBySignal(SIGABRT),
                "(^|\n)debug:[0-9]+: QL_REQUIRE\\(pattern != NULL\\) failed\n");
    EXPECT_EXIT(ql_debug_addsetting_x("negative", -1), testing::KilledBySignal(SIGABRT),
                "(^|\n)debug:[0-9]+: QL_REQUIRE\\(level >= 0\\) failed\n");
}

std::string read_file(const std::string &path) {
    std::string text;
    if (FILE *f = fopen(path.c_str(), "r")) {
        char buf[256];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
        fclose(f);
    }
    return text;
}

struct ScratchFile {
    std::string path = testing::TempDir() + "ql_debug_out." + std::to_string(getpid());
    ~ScratchFile() { unlink(path.c_str()); }
};

TEST(DebugOutput, DefaultStreamFileStreamAndClose) {
    ASSERT_EQ(ql_debug_file(), QlIoF[1]);
    ql_debug_close();  // the default stream is never closed by the module
    EXPECT_EQ(ql_debug_file(), QlIoF[1]);

    ScratchFile scratch;
    QlFile *stream = ql_io_open(scratch.path.c_str(), "w");
    ASSERT_NE(stream, nullptr);
    ql_debug_setfile(stream);
    EXPECT_EQ(ql_debug_file(), stream);
    ql_dprintf("level %d of %s\n", 3, "obj");
    ql_dflush();
    EXPECT_EQ(read_file(scratch.path), "level 3 of obj\n");

    // Closed once; with ASan a second close of the same stream would show.
    ql_debug_close();
    EXPECT_EQ(ql_debug_file(), nullptr);
    ql_debug_close();
    ql_dprintf("dropped %d\n", 1);
    ql_dflush();
    EXPECT_EQ(read_file(scratch.path), "level 3 of obj\n");

    // Replacing a stream neither closes nor flushes it: it stays its owner's.
    QlFile *owned = ql_io_open(scratch.path.c_str(), "a");
    ASSERT_NE(owned, nullptr);
    ql_debug_setfile(owned);
    ql_dprintf("kept\n");
    ql_debug_setfile(QlIoF[1]);
    EXPECT_EQ(ql_io_close(owned, -2), 0);
    EXPECT_EQ(read_file(scratch.path), "level 3 of obj\nkept\n");
}
}  // namespace
