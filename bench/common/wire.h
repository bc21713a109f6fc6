// Frames of the filter protocol as the benchmarks build and read them, in the
// layout of the shared codec (wire/codec.h).
#ifndef BENCH_COMMON_WIRE_H
#define BENCH_COMMON_WIRE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wire/codec.h"

namespace bench {

using bytes = std::vector<unsigned char>;

inline constexpr size_t kFrameHead = vwire::kHeadSize;  // length + letter

// Appends one frame with the given payload.
void append_frame(bytes &out, char letter, std::string_view payload);

void put_be32(unsigned char *dst, uint32_t v);
[[nodiscard]] uint32_t get_be32(const unsigned char *src);

// Bytes needed for the whole frame that starts at `head` (kFrameHead bytes
// must be there), or 0 when the length field is 0.
[[nodiscard]] size_t frame_size(const unsigned char *head);

// Blocking helpers for the set-up phase, with one deadline for the call.
// They return false with a message in err.
[[nodiscard]] bool write_all(int fd, const unsigned char *data, size_t len, std::chrono::milliseconds limit,
                             std::string &err);
// Reads exactly one reply frame into out (letter + payload) and checks that
// its letter is `expect`.
[[nodiscard]] bool read_reply(int fd, char expect, std::chrono::milliseconds limit, std::string &err);

}  // namespace bench

#endif
