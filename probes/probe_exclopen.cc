// Finds out whether an exclusive create-open (O_CREAT | O_EXCL) refuses a
// symbolic link whose target does not exist yet, rather than following the
// link and creating the target.
//
// Works in PROBE_EXCLOPEN_DIR, fixed when the program is built. Links nothing
// beyond the C library, so only C calls are used.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#ifndef PROBE_EXCLOPEN_DIR
#error "PROBE_EXCLOPEN_DIR must name the directory the probe works in"
#endif

namespace {

// Program-wide so that every way out can remove what the run created.
char attacker[128];
char attackee[128];
// Set once both names are complete. A name cut short by its buffer must never
// be unlinked: the shortened path may name somebody else's file.
bool names_complete = false;

[[noreturn]] void finish(int status) {
    if (names_complete) {
        unlink(attacker);
        unlink(attackee);
    }
    exit(status);
}

// Fills `path` with DIR/ROLE.PID.TIME, reading the process ID and the time
// afresh. False when the name does not fit.
[[nodiscard]] bool make_name(char (&path)[128], const char *role) {
    const int pid = static_cast<int>(getpid());
    const long now = static_cast<long>(time(nullptr));
    const int n = snprintf(path, sizeof path, "%s/%s.%d.%ld", PROBE_EXCLOPEN_DIR, role, pid, now);
    return n >= 0 && static_cast<size_t>(n) < sizeof path;
}

[[noreturn]] void report_no_link(int error) {
    printf("Could not create %s->%s symlink: %d\n", attacker, attackee, error);
    finish(1);
}

bool attackee_exists() {
    struct stat st;
    return stat(attackee, &st) == 0;
}

}  // namespace

int main() {
    const bool attacker_fits = make_name(attacker, "attacker");
    const bool attackee_fits = make_name(attackee, "attackee");
    if (!attacker_fits || !attackee_fits) report_no_link(ENAMETOOLONG);
    names_complete = true;

    if (symlink(attackee, attacker) < 0) report_no_link(errno);

    unlink(attackee);
    if (attackee_exists()) {
        printf("%s already exists -- remove and try again.\n", attackee);
        finish(1);
    }

    // A descriptor, if the open hands one out, is left as it is: exit closes it.
    const int fd = open(attacker, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
        const int open_errno = errno;
        if (attackee_exists()) {
            printf("Weird.  Open failed but %s was created anyhow (errno = %d)\n", attackee, open_errno);
            finish(1);
        }
        printf("Good show!  Exclusive open works properly with symbolic links (errno = %d).\n", open_errno);
        finish(0);
    }
    if (!attackee_exists()) {
        printf("Weird.  Open succeeded but %s was not created\n", attackee);
        finish(2);
    }
    puts("Bad news: you can do an exclusive open through a symbolic link");
    puts("\tBe sure you #define BOGUS_O_EXCL in ");
    finish(1);
}
