// Which interface versions (filter_desc::xxfi_version) the library serves:
// registration and the test harness check a descriptor the same way.
#ifndef VANTLE_INTERNAL_INTERFACE_VERSION_H
#define VANTLE_INTERNAL_INTERFACE_VERSION_H

#include <cstdint>

inline constexpr int kLibraryVersion = 0x01000001;

// Major 1, minor 0, whatever the patch level and the unused bits 23 and 31;
// or the interface version of an older filter that is still served.
[[nodiscard]] constexpr bool va_version_accepted(int v) {
    constexpr uint32_t kVersionMask = 0x7f7fff00;
    constexpr uint32_t kVersionMajor1Minor0 = 0x01000000;
    if ((static_cast<uint32_t>(v) & kVersionMask) == kVersionMajor1Minor0) return true;
    return v == 2 || v == 3 || v == 4;
}

#endif
