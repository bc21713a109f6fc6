// Preloaded into a probe to make libc calls answer as other platforms do,
// for the verdicts that Linux itself never produces. Each call is faked only
// while its environment variable is set:
//
//   PROBE_SHIM_FPATHCONF=RESULT,ERRNO  fpathconf(_PC_CHOWN_RESTRICTED) result
//   PROBE_SHIM_OPEN=follow             O_CREAT|O_EXCL goes through a symlink
//   PROBE_SHIM_OPEN=fail-after-create  ... and still reports EEXIST
//   PROBE_SHIM_OPEN=open-without-create  succeeds but creates nothing
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

int real_open(const char *path, int flags, mode_t mode) {
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

int shim_open(const char *path, int flags, mode_t mode) {
    const char *how = getenv("PROBE_SHIM_OPEN");
    constexpr int kExclusive = O_CREAT | O_EXCL;
    if (how == nullptr || (flags & kExclusive) != kExclusive) return real_open(path, flags, mode);
    if (strcmp(how, "follow") == 0) return real_open(path, flags & ~O_EXCL, mode);
    if (strcmp(how, "fail-after-create") == 0) {
        const int fd = real_open(path, flags & ~O_EXCL, mode);
        if (fd >= 0) close(fd);
        errno = EEXIST;
        return -1;
    }
    if (strcmp(how, "open-without-create") == 0) return real_open("/dev/null", O_WRONLY, 0);
    return real_open(path, flags, mode);
}

mode_t mode_argument(int flags, va_list ap) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(ap, int))
                                                                      : 0;
}

}  // namespace

extern "C" int open(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_argument(flags, ap);
    va_end(ap);
    return shim_open(path, flags, mode);
}

extern "C" int open64(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_argument(flags, ap);
    va_end(ap);
    return shim_open(path, flags, mode);
}

extern "C" long fpathconf(int fd, int name) {
    const char *fake = getenv("PROBE_SHIM_FPATHCONF");
    long result = 0;
    int error = 0;
    if (fake != nullptr && name == _PC_CHOWN_RESTRICTED && sscanf(fake, "%ld,%d", &result, &error) == 2) {
        errno = error;
        return result;
    }
    using Fpathconf = long (*)(int, int);
    const auto next = reinterpret_cast<Fpathconf>(dlsym(RTLD_NEXT, "fpathconf"));
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return next(fd, name);
}
