// Frames on a filter connection, moved over a socket; their layout is the
// codec's (wire/codec.h). The driver plays the mail server's side.
#ifndef TOOLS_DRIVE_WIRE_H
#define TOOLS_DRIVE_WIRE_H

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <ql_internal/owners.h>

#include "wire/codec.h"

namespace drive {

using vwire::be32;
using vwire::get_be32;
using vwire::kChunkMax;
using vwire::kFrameMax;

// The connection to the filter.
using Socket = ql::UniqueFd;

struct Frame {
    char letter = 0;
    std::string payload;
};

enum class ReadStatus { frame, closed, timeout, error, too_long };

using Clock = std::chrono::steady_clock;

// Writes one frame, waiting until deadline for a filter that does not read;
// false when the connection is gone or the deadline passed.
[[nodiscard]] bool write_frame(const Socket &s, char letter, std::string_view payload,
                               Clock::time_point deadline);
// Reads one frame, waiting until deadline.
[[nodiscard]] ReadStatus read_frame(const Socket &s, Clock::time_point deadline, Frame &out);
// Waits until deadline for the peer to close: true on end of file. Bytes that
// arrive instead are not consumed.
[[nodiscard]] bool wait_closed(const Socket &s, Clock::time_point deadline);

}  // namespace drive

#endif
