/*
 * A small test program on the harness. Every operand is a string of check
 * letters: 'p' records a passing check, 'f' a failing one. At exit it prints
 * the levels of the debug objects "a" and "b" on standard output, so that a
 * caller sees which "-d" settings were taken, even when "-h" ended the run.
 */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <ql/ql.h>

static QlDebugObject debug_a = QL_DEBUG_INIT("a");
static QlDebugObject debug_b = QL_DEBUG_INIT("b");

static void print_levels(void) {
    printf("a=%d b=%d\n", ql_debug_loadlevel(&debug_a), ql_debug_loadlevel(&debug_b));
}

static int passing_check(void) {
    return QL_TEST(ql_strrevcmp("bc", "abc") == -1);
}

/* The failing check sits at a fixed place so that its report line can be
 * compared byte for byte. */
static int failing_check(void) {
#line 1000 "testkit_prog.c"
    return QL_TEST(ql_strrevcmp("abc", "bc") == 0);
}

int main(int argc, char *argv[]) {
    if (atexit(print_levels) != 0) return 99;
    ql_test_begin(argc, argv, "Checks of the test harness.");
    for (int i = optind; i < argc; ++i) {
        for (const char *letter = argv[i]; *letter != '\0'; ++letter) {
            /* ql_test hands back its verdict; a wrong one is a failure of its own. */
            if (*letter == 'p' && passing_check() != 1) return 98;
            if (*letter == 'f' && failing_check() != 0) return 97;
        }
    }
    return ql_test_end();
}
