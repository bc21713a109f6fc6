// Finds out whether a set-user-ID root program can swap its effective user ID
// away from root and back with setreuid(), twice over, by making root its
// real user ID in between.
//
// Installed set-user-ID root, run once by an ordinary user. Links nothing
// beyond the C library, so only C calls are used.
#include <stdio.h>
#include <unistd.h>

namespace {

// IDs print as signed decimal, so IDs above 2^31-1 show up negative.
int as_int(uid_t id) {
    return static_cast<int>(id);
}

void report_uids(const char *title, uid_t want_real, uid_t want_effective) {
    // Read in this order (real, then effective) rather than leaving it to
    // the unspecified order of argument evaluation.
    const uid_t real = getuid();
    const uid_t effective = geteuid();
    printf("%s (should be %d/%d): r/euid=%d/%d\n", title, as_int(want_real), as_int(want_effective),
           as_int(real), as_int(effective));
}

int check_effective(uid_t want) {
    if (geteuid() == want) return 0;
    puts("MAYDAY!  Wrong effective uid");
    return 1;
}

int check_real(uid_t want) {
    if (getuid() == want) return 0;
    puts("MAYDAY!  Wrong real uid");
    return 1;
}

// Effective user ID back to root, then the real user ID back to the invoking
// user: the half of each round that both rounds share.
int return_to_invoker(uid_t invoker) {
    int failures = 0;
    if (setreuid(static_cast<uid_t>(-1), 0) < 0) {
        puts("setreuid(-1, 0) failure");
        ++failures;
    }
    report_uids("after setreuid(-1, 0)", 0, 0);
    if (setreuid(invoker, 0) < 0) {
        printf("setreuid(%d, 0) failure\n", as_int(invoker));
        ++failures;
    }
    report_uids("after setreuid(realuid, 0)", invoker, 0);
    failures += check_effective(0);
    failures += check_real(invoker);
    return failures;
}

}  // namespace

int main() {
    const uid_t invoker = getuid();
    report_uids("initial uids", invoker, 0);
    if (geteuid() != 0) {
        puts("SETUP ERROR: re-run set-user-ID root");
        return 1;
    }
    if (getuid() == 0) {
        puts("SETUP ERROR: must be run by a non-root user");
        return 1;
    }

    int failures = 0;
    if (setreuid(0, 1) < 0) {
        puts("setreuid(0, 1) failure");
        ++failures;
    }
    report_uids("after setreuid(0, 1)", 0, 1);
    failures += check_real(0);
    failures += check_effective(1);
    failures += return_to_invoker(invoker);

    putchar('\n');

    if (setreuid(0, 2) < 0) {
        puts("setreuid(0, 2) failure");
        ++failures;
    }
    report_uids("after setreuid(0, 2)", 0, 2);
    failures += check_effective(2);
    failures += check_real(0);
    failures += return_to_invoker(invoker);

    if (failures == 0) {
        puts("\nIt is safe to define HASSETREUID on this system");
        return 0;
    }
    puts("\nThis system cannot use setreuid");
    return 1;
}
