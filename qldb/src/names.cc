// File names of maps: the database name with its extension.
#include <cstring>
#include <utility>

#include <ql/ql.h>
#include <qldb/qldb.h>

namespace {

[[nodiscard]] bool has_extension(const char *name, std::size_t n, const char *extension, std::size_t e) {
    return n > e && name[n - e - 1] == '.' && std::memcmp(name + n - e, extension, e) == 0;
}

}  // namespace

extern "C" int qldb_add_extension(char *buffer, int size, const char *name, const char *extension) noexcept {
    if (buffer == nullptr || name == nullptr || extension == nullptr) return QLDB_ST_BAD_ARGUMENT;
    const std::size_t n = std::strlen(name);
    const std::size_t e = std::strlen(extension);
    // The room test comes before the suffix test so that whether a name fits
    // never depends on how it is spelled; a negative size never fits.
    if (std::cmp_greater(n + e + 2, size)) return QLDB_ST_NAME_TOO_LONG;
    const auto room = static_cast<std::size_t>(size);
    if (has_extension(name, n, extension, e)) {
        (void)ql_strlcpy(buffer, name, room);
    } else {
        (void)ql_snprintf(buffer, room, "%s.%s", name, extension);
    }
    return QLDB_ST_OK;
}
