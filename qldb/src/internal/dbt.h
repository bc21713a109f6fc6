// Conversion between the layer's datums and Berkeley DB's descriptors. Keys and
// values are never copied: the descriptors point at the caller's bytes on the
// way in and at Berkeley DB's memory on the way out.
#ifndef QLDB_INTERNAL_DBT_H
#define QLDB_INTERNAL_DBT_H

#include <cerrno>
#include <cstdint>

#include <db.h>
#include <qldb/qldb.h>

// A descriptor with every field zero: no memory flags, so what Berkeley DB
// returns stays in its own memory until the next call on the handle or cursor.
[[nodiscard]] inline DBT qldb_dbt_empty() noexcept {
    return DBT{};
}

// Points `dbt` at the datum's bytes. A size beyond Berkeley DB's 32-bit length
// is refused with EINVAL: cutting it to the low bits would store something
// other than what the caller gave.
[[nodiscard]] inline int qldb_dbt_in(const qldb_datum *datum, DBT *dbt) noexcept {
    *dbt = qldb_dbt_empty();
    if (datum->size > UINT32_MAX) return EINVAL;
    dbt->data = datum->data;
    dbt->size = static_cast<u_int32_t>(datum->size);
    return 0;
}

inline void qldb_dbt_out(const DBT &dbt, qldb_datum *datum) noexcept {
    datum->data = dbt.data;
    datum->size = dbt.size;
}

#endif
