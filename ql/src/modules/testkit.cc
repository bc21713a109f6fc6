// The harness of small test programs: one command line, a counter of checks
// and one report format.
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include <ql/ql.h>

int32_t QlTestIndex = 0;
int32_t QlTestNumErrors = 0;
int32_t QlTestVerbose = 0;

namespace {
constexpr char Help[] =
    "%s [-h] [-d debugging] [-v]\n\n%s\n\n-h\t\tDisplay this help information.\n-d debugging\tSet debug "
    "activation levels.\n-v\t\tVerbose output.\n";
constexpr char Usage[] = "Usage: %s [-h] [-v]\nUse %s -h for help.\n";

// getopt keeps its scan position in globals; a program that begins a second
// run of checks must get its options parsed from the start again. glibc only
// forgets a half-finished scan when optind is 0.
void restart_getopt() {
#ifdef __GLIBC__
    optind = 0;
#else
    optind = 1;
#endif
}
}  // namespace

void ql_test_begin(int argc, char *argv[], const char *description) {
    QlTestIndex = 0;
    QlTestNumErrors = 0;
    QlTestVerbose = 0;
    opterr = 0;
    restart_getopt();

    int c;
    while ((c = getopt(argc, argv, "vhd:")) != -1) {
        switch (c) {
            case 'v':
                QlTestVerbose = 1;
                break;
            case 'd':
                ql_debug_addsettings_x(optarg);
                break;
            case 'h':
                printf(Help, argv[0], description);
                exit(0);
            default:
                fprintf(stderr, "Unknown command line option -%c\n", optopt);
                fprintf(stderr, Usage, argv[0], argv[0]);
                exit(1);
        }
    }
}

int ql_test(int success, const char *expression, const char *file, int line) {
    int32_t n = ++QlTestIndex;
    if (QlTestVerbose) fprintf(stderr, "%d..", n);
    if (success == 0) {
        ++QlTestNumErrors;
        if (!QlTestVerbose) fprintf(stderr, "%d..", n);
        fprintf(stderr, "bad! %s:%d %s\n", file, line, expression);
    } else if (QlTestVerbose) {
        fprintf(stderr, "ok\n");
    }
    return success;
}

int ql_test_end(void) {
    fprintf(stderr, "%d of %d tests completed successfully\n", QlTestIndex - QlTestNumErrors, QlTestIndex);
    if (QlTestNumErrors == 0) return 0;
    fprintf(stderr, "*** %d error%s in test! ***\n", QlTestNumErrors, QlTestNumErrors > 1 ? "s" : "");
    return QlTestNumErrors;
}
