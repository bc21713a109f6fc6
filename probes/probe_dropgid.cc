// Finds out whether a set-group-ID program can give up its set-group-ID
// rights for good with setgid(getgid()): afterwards both group IDs must be the
// real one, and setgid() back to the former effective group ID must fail.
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

int main(int argc, char **argv) {
    const char *self = argc > 0 && argv[0] != nullptr ? argv[0] : "probe_dropgid";
    const gid_t real = getgid();
    const gid_t effective = getegid();
    report_gids("initial gids", real, effective);

    if (effective == real) {
        puts("SETUP ERROR: re-run set-group-ID guest");
        puts("Use chgrp(1) and chmod(1)");
        printf("For example, do this as root ");
        puts("(nobody is the name of a group in this example):");
        printf("# chgrp nobody %s\n", self);
        printf("# chmod g+s %s\n", self);
        return 1;
    }

    int failures = 0;
    const int dropped = setgid(real);
    printf("setgid(%d)=%d %s\n", as_int(real), dropped, dropped < 0 ? "failure" : "ok");
    report_gids("after setgid()", real, real);
    failures += check_gids(real);

    if (setgid(effective) == 0) {
        printf("MAYDAY!  setgid(%d) succeeded (should have failed)\n", as_int(effective));
        ++failures;
    } else {
        printf("setgid(%d) failed (this is correct)\n", as_int(effective));
    }
    report_gids("after setgid() to egid", real, real);
    failures += check_gids(real);

    putchar('\n');
    if (failures == 0) {
        printf("\nIt is possible to use %s on this system\n", "setgid");
        return 0;
    }
    printf("\nThis system cannot use %s to give up set-group-ID rights\n", "setgid");
    puts("Maybe compile with -DHASSETEGID and try again");
    puts("Maybe compile with -DHASSETREGID and try again");
    puts("Maybe compile with -DHASSETRESGID and try again");
    return 1;
}
