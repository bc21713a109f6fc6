// A descriptor with one owner: the library's own owner type, so that the
// benchmarks and the library close descriptors the same way.
#ifndef BENCH_COMMON_UNIQUE_FD_H
#define BENCH_COMMON_UNIQUE_FD_H

#include "src/internal/unique_fd.h"

namespace bench {
using ::unique_fd;
}  // namespace bench

#endif
