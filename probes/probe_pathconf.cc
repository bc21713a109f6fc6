// Compares what the platform claims about giving files away (pathconf with
// _PC_CHOWN_RESTRICTED) with what fchown() actually allows an ordinary user
// to do with a file of its own.
//
// Run once by an ordinary user, in a directory where it may create a file.
// Links nothing beyond the C library, so only C calls are used.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

// The standard usage-error and cannot-create exit statuses.
constexpr int kExitUsage = 64;
constexpr int kExitCantCreate = 73;

}  // namespace

int main() {
    if (geteuid() == 0) {
        puts("*** Run me as a non-root user! ***");
        exit(kExitUsage);
    }

    char name[] = "TXXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) {
        printf("*** Could not create test file %s\n", name);
        exit(kExitCantCreate);
    }

    errno = 0;
    long claim = pathconf(".", _PC_CHOWN_RESTRICTED);
    printf("pathconf(.) returns %2d, errno = %d\n", static_cast<int>(claim), errno);

    errno = 0;
    claim = pathconf(name, _PC_CHOWN_RESTRICTED);
    printf("pathconf(%s) returns %2d, errno = %d\n", name, static_cast<int>(claim), errno);

    errno = 0;
    const auto restricted = static_cast<int32_t>(fpathconf(fd, _PC_CHOWN_RESTRICTED));
    // Kept apart from errno: the printf below may change it.
    const int fpathconf_errno = errno;
    printf("fpathconf(%s) returns %2d, errno = %d\n", name, static_cast<int>(restricted), fpathconf_errno);

    if (restricted < 0 || fpathconf_errno != 0) {
        printf("  fpathconf claims that chown is not safe ");
        puts(fchown(fd, 1, 1) >= 0 ? "as indeed it is not" : "*** but in fact it is safe ***");
    } else {
        printf("  fpathconf claims that chown is safe ");
        puts(fchown(fd, 1, 1) >= 0 ? "*** but fchown works anyhow! ***" : "and fchown agrees");
    }

    // The descriptor stays open until exit; only the name must go.
    unlink(name);
    exit(0);
}
