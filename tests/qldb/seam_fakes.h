// Controls of the test build that links the layer's objects with its own
// db_version, db_create and record allocator instead of Berkeley DB's and the
// layer's.
#ifndef TESTS_QLDB_SEAM_FAKES_H
#define TESTS_QLDB_SEAM_FAKES_H

#include <functional>

namespace qldb_seam {

// The release db_version reports; starts as the release of the headers.
void report_release(int major, int minor);
// Makes the n-th record allocation from now fail (1: the next one); 0 never.
void fail_allocation(int n);
// Runs action once, at the next record allocation (an open makes its first
// allocation after the lock descriptor is open and before Berkeley DB opens
// the file: the moment to swap the file under it).
void on_next_allocation(std::function<void()> action);
// The steps of an open between Berkeley DB's db_create and its open that the
// seam can make fail.
enum class DbStep { none, create, create_without_handle, set_cachesize, set_h_nelem, set_flags };
// Makes the given step of the next opens fail with result (create_without_
// handle: db_create succeeds and returns no handle); DbStep::none ends it.
void fail_db_step(DbStep step, int result = 0);

// Allocations made since the last fail_allocation.
int allocations();
// Calls of db_version so far.
int version_queries();

}  // namespace qldb_seam

#endif
