// Finds out whether setgid() with the effective group ID, in a set-group-ID
// program, sets the real group ID to it as well and clears the saved group
// ID, so that a later setgid(0) fails.
//
// Installed set-group-ID, run once by an ordinary user. Links nothing beyond
// the C library, so only C calls are used.
#include <stdio.h>
#include <unistd.h>

namespace {

// IDs print as signed decimal, so IDs above 2^31-1 show up negative.
int as_int(gid_t id) {
    return static_cast<int>(id);
}

void report_gids(const char *title, gid_t want_real, gid_t want_effective) {
    // Read in this order (real, then effective) rather than leaving it to
    // the unspecified order of argument evaluation.
    const gid_t real = getgid();
    const gid_t effective = getegid();
    printf("%s (should be %d/%d): r/egid=%d/%d\n", title, as_int(want_real), as_int(want_effective),
           as_int(real), as_int(effective));
}

// Returns the number of wrong IDs found, each reported on a line of its own.
int check_gids(gid_t want) {
    int failures = 0;
    if (getegid() != want) {
        puts("MAYDAY!  Wrong effective gid");
        ++failures;
    }
    if (getgid() != want) {
        puts("MAYDAY!  Wrong real gid");
        ++failures;
    }
    return failures;
}

}  // namespace

int main() {
    const gid_t real = getgid();
    const gid_t effective = getegid();
    report_gids("initial gids", real, effective);

    if (effective == real) {
        puts("SETUP ERROR: re-run set-group-ID guest");
        return 1;
    }

    int failures = 0;
    const int result = setgid(effective);
    printf("setgid(%d)=%d %s\n", as_int(effective), result, result < 0 ? "failure" : "ok");
    report_gids("after setgid()", effective, effective);
    failures += check_gids(effective);

    if (setgid(0) == 0) {
        puts("MAYDAY!  setgid(0) succeeded (should have failed)");
        ++failures;
    } else {
        puts("setgid(0) failed (this is correct)");
    }
    report_gids("after setgid(0)", effective, effective);
    failures += check_gids(effective);

    putchar('\n');
    if (failures == 0) {
        puts("\nIt is possible to use setgid on this system");
        return 0;
    }
    printf("\nThis system cannot use %s to set the real gid to the effective gid\nand clear the saved gid.\n",
           "setgid");
    return 1;
}
