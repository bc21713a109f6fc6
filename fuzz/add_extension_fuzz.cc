// Fuzz target: qldb_add_extension, against the rules it documents: 315 for
// a null pointer; 314, with the buffer untouched, unless name, dot, extension
// and NUL fit the size; otherwise the name unchanged when it already ends in
// "." and the extension after at least one byte, else name "." extension.
// The buffer is a heap block of exactly the given size, so a write past it
// is caught by the address sanitizer.
//
// Input: byte 0 (bits 0-2: buffer, name or extension passed as null; bit 3:
// the size is relative to the room needed), bytes 1-2 (the size, or with
// bit 3 a signed offset to the room), then name NUL extension.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <qldb/qldb.h>

namespace {

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "fuzz check failed: %s\n", what);
    abort();
}

constexpr char kSentinel = '\x5a';

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    uint8_t flags = data[0];
    auto raw = static_cast<int16_t>((data[1] << 8) | data[2]);
    std::string rest(reinterpret_cast<const char *>(data + 3), size - 3);
    size_t cut = rest.find('\0');
    std::string name = rest.substr(0, cut);
    std::string ext = cut == std::string::npos ? std::string("db") : rest.substr(cut + 1);
    ext.resize(ext.find('\0') == std::string::npos ? ext.size() : ext.find('\0'));

    long room = static_cast<long>(name.size() + ext.size() + 2);
    long want_size = (flags & 8) ? room + (raw % 8) : raw;
    if (want_size < INT16_MIN || want_size > INT16_MAX) return 0;
    int buf_size = static_cast<int>(want_size);

    // Exactly buf_size bytes (one byte for a size of 0 or less, which the
    // call must not touch either).
    std::vector<char> block(buf_size > 0 ? static_cast<size_t>(buf_size) : 1, kSentinel);
    const std::vector<char> before = block;
    char *buffer = (flags & 1) ? nullptr : block.data();
    const char *n = (flags & 2) ? nullptr : name.c_str();
    const char *e = (flags & 4) ? nullptr : ext.c_str();

    int st = qldb_add_extension(buffer, buf_size, n, e);
    if (buffer == nullptr || n == nullptr || e == nullptr) {
        if (st != QLDB_ST_BAD_ARGUMENT) fail("null pointer not refused with 315");
    } else if (room > buf_size) {
        if (st != QLDB_ST_NAME_TOO_LONG) fail("name that does not fit not refused with 314");
        if (block != before) fail("buffer touched by a refused call");
    } else {
        if (st != QLDB_ST_OK) fail("fitting name refused");
        bool has_ext = name.size() > ext.size() && name[name.size() - ext.size() - 1] == '.' &&
                       name.compare(name.size() - ext.size(), ext.size(), ext) == 0;
        std::string want = has_ext ? name : name + "." + ext;
        if (strcmp(block.data(), want.c_str()) != 0) fail("wrong file name");
    }
    return 0;
}
