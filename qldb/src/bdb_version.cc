// The release check. The layer is compiled against one Berkeley DB interface;
// a library of another major or minor release may lay out its handles and
// number its flags and results differently, so it is refused outright.
#include "internal/bdb.h"

bool qldb_bdb_release_matches() noexcept {
    int major = 0;
    int minor = 0;
    int patch = 0;
    (void)db_version(&major, &minor, &patch);
    return major == DB_VERSION_MAJOR && minor == DB_VERSION_MINOR;
}
