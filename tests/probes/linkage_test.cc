// The probes are installed set-ID and must run with nothing but the C
// library: no C++ runtime, no sanitizer runtime, whatever tree built them.
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string dynamic_section(const std::string &program) {
    const std::string command = "readelf -d '" + program + "' 2>&1";
    const std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
    std::string text;
    if (!pipe) return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe.get())) > 0) text.append(buf, n);
    return text;
}

TEST(ProbeLinkage, OnlyTheCLibrary) {
    constexpr const char *kProbes[] = {PROBE_DROPGID, PROBE_SETGID,   PROBE_SETREUID,
                                       PROBE_SETEUID, PROBE_PATHCONF, PROBE_EXCLOPEN};
    constexpr const char *kForbidden[] = {"libstdc++", "libc++",   "libgcc_s",
                                          "libasan",   "libubsan", "libtsan"};
    for (const char *probe : kProbes) {
        SCOPED_TRACE(probe);
        const std::string section = dynamic_section(probe);
        // Proves that readelf ran and read the program.
        EXPECT_NE(section.find("(NEEDED)"), std::string::npos) << section;
        EXPECT_NE(section.find("Shared library: [libc.so"), std::string::npos) << section;
        for (const char *library : kForbidden) EXPECT_EQ(section.find(library), std::string::npos) << section;
    }
}

}  // namespace
