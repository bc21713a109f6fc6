// The type registry: which type names exist, which of them this library can
// open, how they are listed, and the dispatch of an open by type name.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <qldb/qldb.h>

#include "internal/bdb.h"

namespace {

enum class Opener { kHash, kBtree, kImplicit, kNotBuilt };

struct TypeRow {
    const char *name;
    Opener opener;
    const char *definition;  // build option that provides the type, or null
    const char *extension;   // listed with this extension; null: not listed
};

// Listing order is table order.
constexpr TypeRow kTypes[] = {
    {"hash", Opener::kHash, "NEWDB", "db"},       {"btree", Opener::kBtree, "NEWDB", "db"},
    {"implicit", Opener::kImplicit, nullptr, ""}, {"dbm", Opener::kNotBuilt, "NDBM", nullptr},
    {"cdb", Opener::kNotBuilt, "CDB", nullptr},
};

constexpr char kImplicit[] = "implicit";

[[nodiscard]] const TypeRow *find_type(const char *name) {
    if (name == nullptr) return nullptr;
    for (const TypeRow &row : kTypes) {
        if (std::strcmp(row.name, name) == 0) return &row;
    }
    return nullptr;
}

// The two answers that mean "not a map of this method here": a missing file
// and a file of the other method.
[[nodiscard]] bool try_next_method(int status) {
    return status == ENOENT || status == EINVAL;
}

// Opens by type name with open_as(backend type name), which is called once,
// or twice for the implicit type.
template <typename OpenAs>
[[nodiscard]] int dispatch(const char *type, OpenAs open_as) {
    const TypeRow *row = find_type(type == nullptr ? kImplicit : type);
    if (row == nullptr) return QLDB_ST_NO_SUCH_TYPE;
    switch (row->opener) {
        case Opener::kHash:
        case Opener::kBtree:
            return open_as(row->name);
        case Opener::kImplicit: {
            int status = open_as("hash");
            if (!try_next_method(status)) return status;
            status = open_as("btree");
            return try_next_method(status) ? QLDB_ST_NO_SUCH_TYPE : status;
        }
        case Opener::kNotBuilt:
            break;
    }
    return QLDB_ST_TYPE_NOT_BUILT;
}

}  // namespace

extern "C" int qldb_open_database(qldb_handle **out, const char *name, int mode, int mode_mask, uint64_t sff,
                                  const char *type, qldb_user_ident *user,
                                  qldb_open_params *params) noexcept {
    return dispatch(type, [&](const char *as) {
        return qldb_db_open(out, name, mode, mode_mask, sff, as, user, params);
    });
}

extern "C" int qldb_open_locked(qldb_handle **out, const char *name, int mode, int mode_mask, uint64_t sff,
                                const char *type, qldb_user_ident *user, qldb_open_params *params,
                                int lock) noexcept {
    // Refused before the implicit type could take EINVAL for a missing map.
    if (!qldb_bdb_lock_valid(lock, mode)) return EINVAL;
    return dispatch(type, [&](const char *as) {
        return qldb_bdb_open(out, name, mode, mode_mask, sff, as, user, params, lock);
    });
}

extern "C" void qldb_print_available_types(int extensions) noexcept {
    for (const TypeRow &row : kTypes) {
        if (row.extension == nullptr) continue;
        std::printf("%s%s%s\n", row.name, extensions ? ":" : "", extensions ? row.extension : "");
    }
}

extern "C" int qldb_is_db_type(const char *type) noexcept {
    const TypeRow *row = find_type(type);
    return row != nullptr && (row->opener == Opener::kHash || row->opener == Opener::kBtree) ? 1 : 0;
}

extern "C" const char *qldb_db_definition(const char *type) noexcept {
    const TypeRow *row = find_type(type);
    return row == nullptr ? nullptr : row->definition;
}
