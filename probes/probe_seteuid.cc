// Finds out whether a set-user-ID root program can move its effective user ID
// to another user and back to root with seteuid(), twice over, while the real
// user ID stays the invoking user's.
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

// One round: away to user `other`, then back to root. The failure lines name
// the call with its literal argument, as the administrator reads them.
int round_trip(uid_t invoker, uid_t other, const char *away_failure, const char *away_title) {
    int failures = 0;
    if (seteuid(other) < 0) {
        puts(away_failure);
        ++failures;
    }
    report_uids(away_title, invoker, other);
    failures += check_effective(other);
    if (seteuid(0) < 0) {
        puts("seteuid(0) failure");
        ++failures;
    }
    report_uids("after seteuid(0)", invoker, 0);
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

    int failures = round_trip(invoker, 1, "seteuid(1) failure", "after seteuid(1)");
    putchar('\n');
    failures += round_trip(invoker, 2, "seteuid(2) failure", "after seteuid(2)");

    if (failures == 0) {
        puts("\nIt is safe to define USESETEUID on this system");
        return 0;
    }
    puts("\nThis system cannot use seteuid");
    return 1;
}
