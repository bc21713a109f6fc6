// A descriptor with one owner: the tree's own owner type, so that the
// benchmarks close descriptors as the libraries and tools do.
#ifndef BENCH_COMMON_UNIQUE_FD_H
#define BENCH_COMMON_UNIQUE_FD_H

#include <ql_internal/owners.h>

namespace bench {
using unique_fd = ql::UniqueFd;
}  // namespace bench

#endif
