// Waiting for a map's lock: after a second qldb-tool says which lock it waits
// for, and with -w it gives up once the bound has passed.
#ifndef TOOLS_QLDB_TOOL_LOCK_WAIT_H
#define TOOLS_QLDB_TOOL_LOCK_WAIT_H

#include <functional>
#include <optional>
#include <string>

namespace qldb_tool {

struct LockWait {
    // -w SECONDS: the longest wait; none waits as long as it takes.
    std::optional<long> bound;
};

// Tries to get a lock through attempt(wait): without waiting (false) it
// answers `busy` when another process holds the lock; with true it waits
// for it. kind ("shared", "exclusive") and file name the lock in the lines
// printed meanwhile. Returns the status of the last attempt, or nothing when
// the bound passed (the line saying so has been printed).
[[nodiscard]] std::optional<int> wait_for_lock(const LockWait &w, const char *kind, const std::string &file,
                                               int busy, const std::function<int(bool wait)> &attempt);

}  // namespace qldb_tool

#endif
