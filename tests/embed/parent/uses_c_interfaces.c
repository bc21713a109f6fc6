/* One call of each library, linked through the targets the added tree
 * defines: the loaded libvantle reports the release of the header it was
 * built with, libqldb names a status, libql compares by endings. */
#include <stdio.h>
#include <string.h>

#include <ql/ql.h>
#include <qldb/qldb.h>
#include <vantle/vantle.h>

int main(void) {
    unsigned major = 0, minor = 0, patch = 0;
    if (qlfi_version(&major, &minor, &patch) != 0 || major != VANTLE_VERSION_MAJOR ||
        minor != VANTLE_VERSION_MINOR || patch != VANTLE_VERSION_PATCH)
        return 1;
    if (strlen(qldb_strerror(QLDB_ST_NOT_FOUND)) == 0) return 1;
    if (ql_strrevcmp("mail.example.org", "example.org") != 1) return 1;
    printf("%u.%u.%u\n", major, minor, patch);
    return 0;
}
