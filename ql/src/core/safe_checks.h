// Checks shared by safefile and safeopen: what makes a file or directory
// unfit to trust, judged from a stat record alone.
#ifndef QL_SRC_CORE_SAFE_CHECKS_H
#define QL_SRC_CORE_SAFE_CHECKS_H

#include <sys/stat.h>

#include <cstdint>

#include <ql/ql.h>

namespace ql::safe {

// The write bits that the flags allow a trusted file to carry.
[[nodiscard]] constexpr mode_t allowed_write_bits(uint64_t flags) {
    return ((flags & QL_SAFE_GROUP_WRITE) ? S_IWGRP : 0) | ((flags & QL_SAFE_WORLD_WRITE) ? S_IWOTH : 0);
}

// 0 when a file with this record may be trusted as a map file (regular, not
// writable by group or others beyond what the flags allow), else the refusal.
[[nodiscard]] constexpr int check_file_kind(const struct stat &st, uint64_t flags) {
    if (!S_ISREG(st.st_mode)) return QL_SAFE_E_NOTREG;
    if ((st.st_mode & (S_IWGRP | S_IWOTH) & ~allowed_write_bits(flags)) != 0) return QL_SAFE_E_WRITABLE;
    return 0;
}

}  // namespace ql::safe

#endif
