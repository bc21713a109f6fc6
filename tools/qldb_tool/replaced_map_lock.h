// The exclusive lock on the map file that a make replaces, held from before
// the new map is built until after it has been renamed into place. An
// in-place writer that waits for the old file meanwhile then finds the name
// leading to the new one and adds to that, instead of to a file that is gone.
#ifndef TOOLS_QLDB_TOOL_REPLACED_MAP_LOCK_H
#define TOOLS_QLDB_TOOL_REPLACED_MAP_LOCK_H

#include <optional>

#include <ql_internal/owners.h>

#include "lock_wait.h"

namespace qldb_tool {

class ReplacedMapLock {
  public:
    // Locks the file; 0, or an errno value, or nothing when the wait's bound
    // passed (said on standard error). A map that is not there (or is a
    // link, which the rename replaces without touching its target) needs no
    // lock.
    [[nodiscard]] std::optional<int> take(const char *file, const LockWait &w);
    [[nodiscard]] bool held() const { return fd_.valid(); }

  private:
    // The lock lives on this descriptor, like the map layer's, on the open
    // file description: no other descriptor of the file can drop it.
    ql::UniqueFd fd_;
};

}  // namespace qldb_tool

#endif
