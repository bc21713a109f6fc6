// Cursors over an open map.
#include <cstdlib>
#include <iterator>

#include "internal/bdb.h"
#include "internal/dbt.h"
#include "internal/owners.h"

namespace {

[[nodiscard]] DBC *dbc_of(qldb_cursor *c) {
    return static_cast<DBC *>(c->backend);
}

// Indexed by the layer's position; anything past the end is handed to
// Berkeley DB as a word that is no operation at all, so that it is refused
// there rather than guessed at here.
constexpr u_int32_t kPositions[] = {
    DB_FIRST,      // QLDB_CURSOR_FIRST
    DB_LAST,       // QLDB_CURSOR_LAST
    DB_NEXT,       // QLDB_CURSOR_NEXT
    DB_SET_RANGE,  // QLDB_CURSOR_RANGE
};
constexpr u_int32_t kNoOperation = 0xFFFFFFFFu;

static_assert(kPositions[QLDB_CURSOR_FIRST] == DB_FIRST && kPositions[QLDB_CURSOR_RANGE] == DB_SET_RANGE);

[[nodiscard]] u_int32_t cursor_operation(uint32_t position) {
    return position < std::size(kPositions) ? kPositions[position] : kNoOperation;
}

}  // namespace

extern "C" int qldb_bdb_cursor(qldb_handle *h, qldb_cursor **cursor, uint32_t) noexcept {
    DB *db = qldb_bdb_db(h);
    DBC *raw = nullptr;
    if (int r = db->cursor(db, nullptr, &raw, 0); r != 0) return qldb_bdb_status(r);
    // Without a record to hold it the Berkeley DB cursor could never be
    // closed by the caller, so it is closed here at once.
    QldbDbcOwner dbc(raw);
    qldb_cursor *record = qldb_record_new<qldb_cursor>();
    *cursor = record;
    if (record == nullptr) return QLDB_ST_NO_MEMORY;
    record->close = qldb_bdb_cursor_close;
    record->del = qldb_bdb_cursor_del;
    record->get = qldb_bdb_cursor_get;
    record->put = qldb_bdb_cursor_put;
    record->backend = dbc.release();
    return QLDB_ST_OK;
}

extern "C" int qldb_bdb_cursor_close(qldb_cursor *c) noexcept {
    DBC *dbc = dbc_of(c);
    const int status = qldb_bdb_status(dbc->close(dbc));
    std::free(c);
    return status;
}

extern "C" int qldb_bdb_cursor_del(qldb_cursor *c, uint32_t) noexcept {
    DBC *dbc = dbc_of(c);
    return qldb_bdb_status(dbc->del(dbc, 0));
}

extern "C" int qldb_bdb_cursor_get(qldb_cursor *c, qldb_datum *key, qldb_datum *value,
                                   uint32_t position) noexcept {
    const u_int32_t operation = cursor_operation(position);
    DBT k = qldb_dbt_empty();
    DBT d = qldb_dbt_empty();
    // A range position searches from the caller's key; an empty key would
    // make every range search start at the beginning.
    if (operation == DB_SET_RANGE) {
        if (int status = qldb_dbt_in(key, &k); status != 0) return status;
    }
    DBC *dbc = dbc_of(c);
    const int r = dbc->get(dbc, &k, &d, operation);
    if (r == DB_NOTFOUND) return QLDB_ST_END_OF_DATA;
    qldb_dbt_out(k, key);
    qldb_dbt_out(d, value);
    return qldb_bdb_status(r);
}

// Berkeley DB's cursor store needs a positioning flag; DB_KEYLAST stores like
// the handle's put and, under duplicates, after the key's existing values.
extern "C" int qldb_bdb_cursor_put(qldb_cursor *c, qldb_datum *key, qldb_datum *value, uint32_t) noexcept {
    DBT k;
    DBT d;
    if (int status = qldb_dbt_in(key, &k); status != 0) return status;
    if (int status = qldb_dbt_in(value, &d); status != 0) return status;
    DBC *dbc = dbc_of(c);
    return qldb_bdb_status(dbc->put(dbc, &k, &d, DB_KEYLAST));
}
