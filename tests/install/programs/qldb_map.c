/*
 * Stores three records in a hash map, walks them with a cursor and succeeds only if the walk
 * counts three and stops at end of data.
 */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <ql/ql.h>
#include <qldb/qldb.h>

int main(int argc, char *argv[]) {
    qldb_user_ident who = {getuid(), getgid(), "tool"};
    qldb_handle *h = NULL;
    int st = qldb_open_database(&h, argc > 1 ? argv[1] : "map", O_RDWR | O_CREAT, S_IRUSR | S_IWUSR,
                                QL_SAFE_CREATE, "hash", &who, NULL);
    if (st != 0) return printf("open: %d\n", st), 1;
    const char *keys[] = {"alpha", "beta", "gamma"};
    for (int i = 0; i < 3; i++) {
        qldb_datum k = {(void *)keys[i], strlen(keys[i])}, v = {(void *)"value", 5};
        if ((st = h->put(h, &k, &v, 0)) != 0) return printf("put: %d\n", st), 1;
    }
    qldb_cursor *c = NULL;
    qldb_datum k, v;
    int n = 0;
    if (h->cursor(h, &c, 0) != 0) return 1;
    /* st keeps the status that ended the walk, so a failed read is told apart from the end. */
    for (st = c->get(c, &k, &v, QLDB_CURSOR_FIRST); st == 0; st = c->get(c, &k, &v, QLDB_CURSOR_NEXT)) n++;
    c->close(c);
    h->close(h);
    /* Comes last, because close is itself called through the handle. */
    qldb_free_database(h);
    printf("walked %d records, end status %d\n", n, st);
    return n == 3 && st == QLDB_ST_END_OF_DATA ? 0 : 1;
}
