// Debug activation settings: named debug objects get the level of the newest
// setting whose pattern matches their name, cached in the object until the
// next setting is added; and the stream that diagnostic output goes to.
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include <ql/ql.h>

QlDebugSetting *QlDebugSettings = nullptr;
QlDebugObject *QlDebugInitialized = nullptr;
const char QlDebugMagic[] = "ql_debug";

namespace {
// The default stream lives in another translation unit, so a pointer to it
// cannot be constant-initialised here. Until a stream is installed the
// output is the default one; this keeps the state usable from any static
// initialiser that already wants to print.
struct DebugOutput {
    bool installed = false;
    QlFile *stream = nullptr;
};
constinit DebugOutput QlDebugOutput;

QlFile *default_stream() {
    return QlIoF[1];
}

QlFile *current_stream() {
    return QlDebugOutput.installed ? QlDebugOutput.stream : default_stream();
}

// Cached levels are only valid for the settings they were computed from:
// after any change every loaded object has to look again.
void unload_all() {
    for (QlDebugObject *object = QlDebugInitialized; object != nullptr;) {
        QlDebugObject *next = object->next;
        object->level = QL_DEBUG_UNLOADED;
        object->next = nullptr;
        object = next;
    }
    QlDebugInitialized = nullptr;
}

void add_setting(const char *pattern, int32_t level) {
    auto *setting = static_cast<QlDebugSetting *>(
        ql_malloc_tagged_x(sizeof(QlDebugSetting), __FILE__, __LINE__, QlHeapGroup));
    setting->pattern = pattern;
    setting->level = level;
    setting->next = QlDebugSettings;
    QlDebugSettings = setting;
    unload_all();
}

constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Digits after the '.' of an item. Levels are 32 bits and the settings
// string is taken as it comes, so an overlong number wraps around instead of
// being refused; unsigned arithmetic keeps the wrap well defined.
int32_t parse_level(const char *&p) {
    uint32_t value = 0;
    for (; is_digit(*p); ++p) value = value * 10u + static_cast<uint32_t>(*p - '0');
    auto level = static_cast<int32_t>(value);
    return level < 0 ? 0 : level;
}
}  // namespace

void ql_debug_addsetting_x(const char *pattern, int level) {
    QL_REQUIRE(pattern != NULL);
    QL_REQUIRE(level >= 0);
    add_setting(pattern, level);
}

void ql_debug_addsettings_x(const char *settings) {
    const char *p = settings;
    for (;;) {
        while (*p == ',') ++p;
        if (*p == '\0') return;

        const char *start = p;
        while (*p != '\0' && *p != '.' && *p != ',') ++p;
        const auto length = static_cast<size_t>(p - start);

        int32_t level = 1;
        if (*p == '.') {
            ++p;
            level = parse_level(p);
        }

        // The caller's string may not outlive the settings, so keep a copy.
        char *pattern = ql_strndup_x(start, length);
        QL_REQUIRE(pattern != NULL);
        add_setting(pattern, level);

        while (*p != '\0' && *p != ',') ++p;
    }
}

int ql_debug_loadlevel(QlDebugObject *object) {
    if (object->level != QL_DEBUG_UNLOADED) return object->level;

    int32_t level = 0;
    for (const QlDebugSetting *setting = QlDebugSettings; setting != nullptr; setting = setting->next) {
        if (ql_match(object->name, setting->pattern) != 0) {
            level = setting->level;
            break;
        }
    }
    object->level = level;
    object->next = QlDebugInitialized;
    QlDebugInitialized = object;
    return level;
}

int ql_debug_loadactive(QlDebugObject *object, int level) {
    return ql_debug_loadlevel(object) >= level ? 1 : 0;
}

QlFile *ql_debug_file(void) {
    return current_stream();
}

void ql_debug_setfile(QlFile *stream) {
    QlDebugOutput.installed = true;
    QlDebugOutput.stream = stream;
}

void ql_debug_close(void) {
    QlFile *stream = current_stream();
    // The default stream belongs to the process, not to us: it stays open
    // and debug output keeps going there.
    if (stream == nullptr || stream == default_stream()) return;
    ql_io_close(stream, -2);
    ql_debug_setfile(nullptr);
}

void ql_dprintf(const char *fmt, ...) {
    QlFile *stream = current_stream();
    if (stream == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    ql_io_vfprintf(stream, -2, fmt, ap);
    va_end(ap);
}

void ql_dflush(void) {
    QlFile *stream = current_stream();
    if (stream == nullptr) return;
    ql_io_flush(stream, -2);
}
