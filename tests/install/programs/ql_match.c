/*
 * Checks one matching pattern, with a bracket range, and one mismatch.
 */
#include <ql/ql.h>

int main(int argc, char *argv[]) {
    ql_test_begin(argc, argv, "ql from plain C");
    QL_TEST(ql_match("mail.example.org", "*.example.[a-z]rg"));
    QL_TEST(!ql_match("mail.example.net", "*.org"));
    return ql_test_end();
}
