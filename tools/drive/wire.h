// Frames on a filter connection: a 4-byte big-endian length N, the letter,
// then N-1 payload bytes. The driver plays the mail server's side.
#ifndef TOOLS_DRIVE_WIRE_H
#define TOOLS_DRIVE_WIRE_H

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace drive {

// Largest frame (letter + payload) the driver accepts from a filter; a longer
// announced length is treated as a broken connection rather than allocated.
inline constexpr uint32_t kFrameMax = 2u * 1024 * 1024;
// Body chunks and replaced bodies travel in pieces of at most this size.
inline constexpr size_t kChunkMax = 65535;

// Owns one socket descriptor.
class Socket {
  public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    Socket(Socket &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Socket &operator=(Socket &&other) noexcept;
    ~Socket();

    int fd() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    void close();
    // Gives up ownership: the descriptor is the caller's.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_ = -1;
};

struct Frame {
    char letter = 0;
    std::string payload;
};

enum class ReadStatus { frame, closed, timeout, error, too_long };

using Clock = std::chrono::steady_clock;

std::string be32(uint32_t v);
// The big-endian number at the start of bytes (which must hold 4 bytes).
uint32_t get_be32(std::string_view bytes);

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
