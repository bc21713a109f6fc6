// Fuzz target: the parser of debug settings strings ("pattern.level,...").
// The settings it adds are compared with those of a plain reading of the
// rules (skip commas; the pattern runs to '.', ',' or the end; level 1
// without a '.', else the digits after it in wrapping 32-bit arithmetic, 0
// when negative; the rest of the item is ignored), and a few debug objects
// must then get the level of the newest setting that matches their name.
//
// Settings live for the life of a process by design; the target releases
// them after each input (they are plain heap blocks), so that memory does not
// grow over millions of inputs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <ql/ql.h>

namespace {

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "fuzz check failed: %s\n", what);
    abort();
}

struct item {
    std::string pattern;
    int level;
};

std::vector<item> reference_parse(const std::string &s) {
    std::vector<item> out;
    size_t p = 0;
    const size_t n = s.size();
    for (;;) {
        while (p < n && s[p] == ',') ++p;
        if (p == n) return out;
        size_t start = p;
        while (p < n && s[p] != '.' && s[p] != ',') ++p;
        item it{s.substr(start, p - start), 1};
        if (p < n && s[p] == '.') {
            ++p;
            uint32_t v = 0;
            while (p < n && s[p] >= '0' && s[p] <= '9') v = v * 10 + static_cast<uint32_t>(s[p++] - '0');
            it.level = static_cast<int32_t>(v) < 0 ? 0 : static_cast<int32_t>(v);
        }
        out.push_back(it);
        while (p < n && s[p] != ',') ++p;
    }
}

QlDebugObject objects[] = {
    QL_DEBUG_INIT("a"),         QL_DEBUG_INIT("x"),  QL_DEBUG_INIT(""),
    QL_DEBUG_INIT("engine.io"), QL_DEBUG_INIT(" a"),
};

void release_settings() {
    for (QlDebugSetting *s = QlDebugSettings; s != nullptr;) {
        QlDebugSetting *next = s->next;
        free(const_cast<char *>(s->pattern));
        free(s);
        s = next;
    }
    QlDebugSettings = nullptr;
    for (QlDebugObject &o : objects) {
        o.level = QL_DEBUG_UNLOADED;
        o.next = nullptr;
    }
    QlDebugInitialized = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A settings string is a C string.
    std::string text(reinterpret_cast<const char *>(data), size);
    text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));

    // Objects loaded before the settings must be looked at again afterwards.
    for (QlDebugObject &o : objects)
        if (ql_debug_loadlevel(&o) != 0) fail("level without any setting");

    ql_debug_addsettings_x(text.c_str());
    std::vector<item> want = reference_parse(text);

    if (!want.empty() && QlDebugInitialized != nullptr) fail("loaded objects survive a new setting");
    size_t i = want.size();
    for (const QlDebugSetting *s = QlDebugSettings; s != nullptr; s = s->next) {
        if (i == 0) fail("more settings than items");
        const item &it = want[--i];
        if (s->pattern == nullptr || it.pattern != s->pattern || it.level != s->level)
            fail("setting differs");
    }
    if (i != 0) fail("fewer settings than items");

    for (QlDebugObject &o : objects) {
        int level = 0;
        for (auto it = want.rbegin(); it != want.rend(); ++it) {
            if (ql_match(o.name, it->pattern.c_str())) {
                level = it->level;
                break;
            }
        }
        if (ql_debug_loadlevel(&o) != level || ql_debug_loadactive(&o, level) != 1)
            fail("wrong object level");
        if (level < INT32_MAX && ql_debug_loadactive(&o, level + 1) != 0) fail("active above its level");
    }
    release_settings();
    return 0;
}
