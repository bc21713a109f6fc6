// qlfi_version: the release this library was built as. The numbers come from
// the generated header of this build, not from the caller's copy of it.
#include <vantle/vantle.h>

int qlfi_version(unsigned *major, unsigned *minor, unsigned *patch) {
    if (major != nullptr) *major = VANTLE_VERSION_MAJOR;
    if (minor != nullptr) *minor = VANTLE_VERSION_MINOR;
    if (patch != nullptr) *patch = VANTLE_VERSION_PATCH;
    return 0;
}
