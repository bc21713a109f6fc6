// The standard exit statuses 64 to 78 as mail reply texts: a marker, the
// reply code, the enhanced status code and a description.
#include <array>
#include <string_view>

#include <ql/ql.h>

namespace {
constexpr int kFirstStatus = 64;
// Every entry is marker, "ddd", blank, "d.d.d", blank, description.
constexpr size_t kDescriptionOffset = 11;

constexpr std::array<const char *, 15> ExitStatusTexts = {
    " 500 5.0.0 Command line usage error",   // 64 usage
    " 501 5.6.0 Data format error",          // 65 data format
    ":550 5.3.0 Cannot open input",          // 66 no input
    " 550 5.1.1 User unknown",               // 67 no user
    " 550 5.1.2 Host unknown",               // 68 no host
    " 554 5.0.0 Service unavailable",        // 69 unavailable
    ":554 5.3.0 Internal error",             // 70 software
    ":451 4.0.0 Operating system error",     // 71 OS error
    ":554 5.3.5 System file missing",        // 72 OS file
    ":550 5.0.0 Can't create output",        // 73 can't create
    ":451 4.0.0 I/O error",                  // 74 I/O error
    " 450 4.0.0 Deferred",                   // 75 temporary failure
    " 554 5.5.0 Remote protocol error",      // 76 protocol
    ":550 5.0.0 Insufficient permission",    // 77 no permission
    " 554 5.3.5 Local configuration error",  // 78 configuration
};

constexpr bool well_formed(std::string_view entry) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return entry.size() > kDescriptionOffset && (entry[0] == ' ' || entry[0] == ':') && digit(entry[1]) &&
           digit(entry[2]) && digit(entry[3]) && entry[4] == ' ' && digit(entry[5]) && entry[6] == '.' &&
           digit(entry[7]) && entry[8] == '.' && digit(entry[9]) && entry[10] == ' ';
}
constexpr bool all_well_formed() {
    for (const char *entry : ExitStatusTexts)
        if (!well_formed(entry)) return false;
    return true;
}
static_assert(all_well_formed(), "an exit-status text does not have the fixed layout");

// Holds the text for the latest status outside the table; "Unknown exit
// status -2147483648" is the longest possible and fits with room to spare.
char UnknownStatusText[64];

const char *entry_for(int status) {
    // One unsigned comparison rejects statuses below 64 (negative ones too)
    // and above 78.
    auto index = static_cast<unsigned>(status) - static_cast<unsigned>(kFirstStatus);
    return index < ExitStatusTexts.size() ? ExitStatusTexts[index] : nullptr;
}
}  // namespace

const char *ql_sysexmsg(int status) {
    return entry_for(status);
}

const char *ql_sysexitmsg(int status) {
    const char *entry = entry_for(status);
    return entry != nullptr ? entry + kDescriptionOffset : nullptr;
}

const char *ql_strexit(int status) {
    if (const char *description = ql_sysexitmsg(status)) return description;
    ql_snprintf(UnknownStatusText, sizeof UnknownStatusText, "Unknown exit status %d", status);
    return UnknownStatusText;
}
