/* The public header on its own, in strict C11 with no feature macros. */
#include <qldb/qldb.h>

/* The records keep the layout map tools compile against. */
_Static_assert(sizeof(qldb_handle) == 10 * sizeof(void *), "qldb_handle: ten pointer-sized fields");
_Static_assert(sizeof(qldb_cursor) == 5 * sizeof(void *), "qldb_cursor: five pointer-sized fields");
_Static_assert(sizeof(((qldb_datum *)0)->size) == 8, "qldb_datum.size is 64 bits");
_Static_assert(sizeof(((qldb_user_ident *)0)->user_name) == 256, "user_name holds 256 bytes");
_Static_assert(QLDB_CURSOR_FIRST == 0 && QLDB_CURSOR_LAST == 1 && QLDB_CURSOR_NEXT == 2 &&
                   QLDB_CURSOR_RANGE == 3,
               "cursor positions");

int qldb_header_compiles(void);
int qldb_header_compiles(void) {
    return QLDB_NAME_BUF;
}
