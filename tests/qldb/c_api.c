/* A map tool in plain C, linked against libqldb alone: creates a map in a
 * private directory, stores, fetches, walks and deletes through the public
 * records, and reads back the type listing. Exits 0 when everything held. */
#define _POSIX_C_SOURCE 200809L

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <ql/ql.h>
#include <qldb/qldb.h>

static int failures = 0;

/* The do-while makes the macro a single statement. A failed condition is only counted, so later
   checks still run, and it is evaluated once, so calls with side effects may stand inside it. */
#define CHECK(cond)                                                           \
    do {                                                                      \
        if (!(cond)) {                                                        \
            fprintf(stderr, "%s:%d: %s failed\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                       \
        }                                                                     \
    } while (0)

/* What qldb_print_available_types writes on standard output. */
static int listing_is(int extensions, const char *expected, const char *scratch) {
    char got[128] = "";
    int saved = dup(STDOUT_FILENO);
    int fd = open(scratch, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (saved < 0 || fd < 0) return 0;
    /* Text already buffered goes out before the descriptor is swapped, or it would land in the
       scratch file and spoil the comparison. */
    fflush(stdout);
    dup2(fd, STDOUT_FILENO);
    qldb_print_available_types(extensions);
    /* The listing must leave the stdio buffer while descriptor 1 still points at the scratch file. */
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    /* pread starts at offset 0 without a seek, although the writes moved the shared offset. One
       byte is held back, so the zero-filled buffer stays terminated for strcmp. */
    ssize_t n = pread(fd, got, sizeof got - 1, 0);
    close(fd);
    unlink(scratch);
    return n >= 0 && strcmp(got, expected) == 0;
}

static qldb_datum text(const char *s) {
    /* The size leaves out the terminating NUL: "admin" counts 5 bytes. The datum borrows the
       string, which must outlive it. */
    qldb_datum d = {(void *)s, strlen(s)};
    return d;
}

int main(void) {
    char dir[] = "/tmp/qldb-c-XXXXXX";
    char name[64];
    char file[80];
    if (mkdtemp(dir) == NULL) return 2;
    snprintf(name, sizeof name, "%s/aliases", dir);
    snprintf(file, sizeof file, "%s.db", name);

    qldb_user_ident who = {geteuid(), getegid(), "c-tool"};
    qldb_handle *h = NULL;
    int st = qldb_open_database(&h, name, O_RDWR | O_CREAT, S_IRUSR | S_IWUSR, QL_SAFE_CREATE, "btree", &who,
                                NULL);
    CHECK(st == QLDB_ST_OK);
    if (st != QLDB_ST_OK) return 1;

    /* Listed in byte order, the order a btree walk yields, so that record n of the walk can be
       compared with keys[n]. */
    const char *keys[] = {"abuse", "postmaster", "root"};
    for (int i = 0; i < 3; i++) {
        qldb_datum k = text(keys[i]);
        qldb_datum v = text("admin");
        CHECK(h->put(h, &k, &v, 0) == 0);
    }
    qldb_datum k = text("root");
    qldb_datum v = text("other");
    CHECK(h->put(h, &k, &v, QLDB_NO_OVERWRITE) == QLDB_ST_KEY_EXISTS);
    CHECK(h->get(h, &k, &v, 0) == 0 && v.size == 5 && memcmp(v.data, "admin", 5) == 0);
    k = text("nobody");
    /* A miss must also clear v, which still holds "admin" from the fetch before. */
    CHECK(h->get(h, &k, &v, 0) == QLDB_ST_NOT_FOUND && v.data == NULL && v.size == 0);

    qldb_cursor *c = NULL;
    CHECK(h->cursor(h, &c, 0) == 0);
    int n = 0;
    for (st = c->get(c, &k, &v, QLDB_CURSOR_FIRST); st == 0; st = c->get(c, &k, &v, QLDB_CURSOR_NEXT)) {
        CHECK(k.size == strlen(keys[n]) && memcmp(k.data, keys[n], k.size) == 0);
        n++;
    }
    CHECK(n == 3 && st == QLDB_ST_END_OF_DATA);
    CHECK(c->close(c) == 0);

    k = text("abuse");
    CHECK(h->del(h, &k, 0) == 0);
    CHECK(qldb_lock_map(h, LOCK_EX) == 0);
    CHECK(qldb_unlock_map(h) == 0);
    CHECK(h->close(h) == 0 && h->backend == NULL);
    /* close gives up the map but not the record, which is why backend can still be read after it;
       the record is freed separately. */
    qldb_free_database(h);

    CHECK(qldb_is_db_type("hash") == 1 && qldb_is_db_type("implicit") == 0);
    CHECK(strcmp(qldb_db_definition("cdb"), "CDB") == 0);
    char scratch[80];
    snprintf(scratch, sizeof scratch, "%s/listing", dir);
    CHECK(listing_is(0, "hash\nbtree\nimplicit\n", scratch));
    CHECK(listing_is(1, "hash:db\nbtree:db\nimplicit:\n", scratch));

    /* rmdir takes only an empty directory, so the map file goes first; listing_is has already
       removed its scratch file. */
    unlink(file);
    rmdir(dir);
    return failures == 0 ? 0 : 1;
}
