#include <stdio.h>

#include <vantle/vantle.h>

/* Prints the release the loaded library reports; fails when it is not the
 * one of the header the program was built with, or when a NULL pointer is
 * not skipped. */
int main(void) {
    unsigned major = 99, minor = 99, patch = 99, only_minor = 99;
    if (qlfi_version(&major, &minor, &patch) != 0) return 1;
    if (qlfi_version(NULL, &only_minor, NULL) != 0 || only_minor != minor) return 1;
    if (major != VANTLE_VERSION_MAJOR || minor != VANTLE_VERSION_MINOR || patch != VANTLE_VERSION_PATCH) return 1;
    printf("%u.%u.%u\n", major, minor, patch);
    return 0;
}
