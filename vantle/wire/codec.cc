/*
 * Turns a letter and payload into a length-prefixed frame and cuts a byte stream back into frames.
 * The length field is big-endian and counts the letter too, so a 3-byte payload is announced as 4.
 * On the way in, feed appends to a buffer and next is called until it stops returning a frame; a
 * position marks how much has been handed out.
 */
#include "wire/codec.h"

#include <cstring>

namespace vwire {

void put_be32(unsigned char *dst, uint32_t v) {
    dst[0] = static_cast<unsigned char>(v >> 24);
    dst[1] = static_cast<unsigned char>(v >> 16);
    dst[2] = static_cast<unsigned char>(v >> 8);
    dst[3] = static_cast<unsigned char>(v);
}

uint32_t get_be32(const unsigned char *src) {
    return (uint32_t{src[0]} << 24) | (uint32_t{src[1]} << 16) | (uint32_t{src[2]} << 8) | uint32_t{src[3]};
}

std::string be32(uint32_t v) {
    unsigned char b[4];
    put_be32(b, v);
    return std::string(reinterpret_cast<const char *>(b), 4);
}

uint32_t get_be32(std::string_view bytes) {
    return get_be32(reinterpret_cast<const unsigned char *>(bytes.data()));
}

bool encode_head(unsigned char (&head)[kHeadSize], char letter, size_t len) {
    // The field holds len + 1, so a len of UINT32_MAX would wrap to 0, which payload_length
    // rejects.
    if (len >= UINT32_MAX) return false;
    put_be32(head, static_cast<uint32_t>(len + 1));
    head[kLengthSize] = static_cast<unsigned char>(letter);
    return true;
}

void append_frame(std::string &out, char letter, std::string_view payload) {
    unsigned char head[kHeadSize];
    if (!encode_head(head, letter, payload.size())) return;
    out.append(reinterpret_cast<const char *>(head), kHeadSize);
    out.append(payload);
}

std::string encode_frame(char letter, std::string_view payload) {
    std::string out;
    out.reserve(kHeadSize + payload.size());
    append_frame(out, letter, payload);
    return out;
}

void decoder::feed(std::string_view bytes) {
    if (broken_) return;
    // Drop what was handed out before the buffer grows again.
    if (pos_ > 0 && pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
    } else if (pos_ > 4096 && pos_ * 2 > buf_.size()) {
        // Erasing moves the unread tail to the front, so it waits until the consumed part is over
        // 4096 bytes and more than half the buffer.
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    buf_.append(bytes);
}

decoder::status decoder::next(frame &out) {
    if (broken_) return status::bad_length;
    std::string_view rest(buf_.data() + pos_, buf_.size() - pos_);
    if (rest.size() < kLengthSize) return status::more;
    uint32_t field = get_be32(rest);
    auto len = payload_length(field, max_);
    if (!len) {
        broken_ = true;
        bad_ = field;
        return status::bad_length;
    }
    // Nothing is consumed yet: the next call reads the same length field again.
    if (rest.size() < kHeadSize + *len) return status::more;
    out.letter = rest[kLengthSize];
    out.payload.assign(rest.substr(kHeadSize, *len));
    pos_ += kHeadSize + *len;
    return status::frame;
}

}  // namespace vwire
