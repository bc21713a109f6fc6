// Frames to bytes and back, with no descriptors and no clocks: the one place
// that knows the frame layout of protocol.h. Programs that talk on a socket
// move the bytes themselves and hand them here.
#ifndef VANTLE_WIRE_CODEC_H
#define VANTLE_WIRE_CODEC_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wire/protocol.h"

namespace vwire {

void put_be32(unsigned char *dst, uint32_t v);
[[nodiscard]] uint32_t get_be32(const unsigned char *src);
// The same on text: 4 bytes, and the number at the start of `bytes` (which
// must hold 4 bytes).
[[nodiscard]] std::string be32(uint32_t v);
[[nodiscard]] uint32_t get_be32(std::string_view bytes);

// The payload length a frame's length field announces, or nothing when the
// field is 0 or the frame would be longer than `max`.
[[nodiscard]] constexpr std::optional<size_t> payload_length(uint32_t field, uint32_t max = kFrameMax) {
    if (field == 0 || field > max) return std::nullopt;
    return size_t{field} - 1;
}

// Fills the head of a frame (length and letter) for a payload of `len`
// bytes; false when no length field can say it.
[[nodiscard]] bool encode_head(unsigned char (&head)[kHeadSize], char letter, size_t len);
// Appends one whole frame; nothing when no length field can say its length.
void append_frame(std::string &out, char letter, std::string_view payload);
[[nodiscard]] std::string encode_frame(char letter, std::string_view payload = {});

struct frame {
    char letter = 0;
    std::string payload;
    bool operator==(const frame &) const = default;
};

// Bytes in, frames out. Bytes may arrive in any cut; each frame comes out
// once it is whole. A length field of 0 or above the limit is judged as soon
// as its four bytes are in, and the decoder then stays broken: nothing after
// a bad length can be trusted to be a frame boundary.
class decoder {
  public:
    enum class status { frame, more, bad_length };

    explicit decoder(uint32_t max = kFrameMax) : max_(max) {}
    void feed(std::string_view bytes);
    // The next whole frame into `out`, or why there is none.
    status next(frame &out);
    // The length field that broke the stream.
    [[nodiscard]] uint32_t bad_field() const { return bad_; }
    // Bytes fed and not yet handed out.
    [[nodiscard]] size_t buffered() const { return buf_.size() - pos_; }

  private:
    std::string buf_;
    size_t pos_ = 0;
    uint32_t max_;
    uint32_t bad_ = 0;
    bool broken_ = false;
};

}  // namespace vwire

#endif
