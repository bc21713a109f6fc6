// A counting allocator for the library's own allocation sites: its two
// allocation calls (linked in place of the library's) and operator new.
// Armed, it counts every allocation and fails the chosen one.
#ifndef TESTS_ROBUST_ALLOC_SEAM_H
#define TESTS_ROBUST_ALLOC_SEAM_H

namespace alloc_seam {

// Counts from 0 from now on; allocation number fail_at fails (0: none).
void arm(long fail_at);
// Stops counting.
void disarm();
// Allocations counted since arm, and those made through the library's own
// allocation calls (the rest came through operator new).
long counted();
long counted_by_library_calls();

}  // namespace alloc_seam

#endif
