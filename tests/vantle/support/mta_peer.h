// The mail server's side of a filter connection, for tests: writes command
// frames and reads reply frames, laid out by the shared codec.
#ifndef TESTS_VANTLE_SUPPORT_MTA_PEER_H
#define TESTS_VANTLE_SUPPORT_MTA_PEER_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/codec.h"

namespace vt {

using Frame = vwire::frame;

// Payload builders.
using vwire::be32;
// Joins strings, each followed by its NUL: strs({"a","b"}) == "a\0b\0".
std::string strs(std::initializer_list<std::string_view> parts);
// An 'O' payload: version, actions, flags.
std::string optneg(uint32_t version, uint32_t actions, uint32_t flags);
// A whole frame as bytes.
std::string frame_bytes(char letter, std::string_view payload);

class MtaPeer {
  public:
    explicit MtaPeer(int fd) : fd_(fd) {}
    MtaPeer(const MtaPeer &) = delete;
    MtaPeer &operator=(const MtaPeer &) = delete;
    MtaPeer(MtaPeer &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    ~MtaPeer();

    // Connects to a connection specification of the library's grammar with
    // a numeric host (or none: loopback). Retries until timeout_ms.
    static std::optional<MtaPeer> connect_to(const std::string &spec, int timeout_ms = 5000);

    int fd() const { return fd_; }
    // Writes one frame; false when the write failed.
    bool send(char letter, std::string_view payload = {});
    // Writes raw bytes (for malformed frames).
    bool send_raw(std::string_view bytes);
    // Reads one reply frame; nullopt on end of file, error or time-out.
    std::optional<Frame> read(int timeout_ms = 5000);
    // True when nothing arrives within timeout_ms (the peer sent no reply).
    bool silent(int timeout_ms = 200);
    // True when the filter closed the connection within timeout_ms.
    bool closed(int timeout_ms = 5000);
    void close();

  private:
    bool read_exact(char *buf, size_t n, int timeout_ms);
    int fd_;
};

// A connected socket pair: first end for the filter, second for the peer.
std::pair<int, MtaPeer> socket_pair();

}  // namespace vt

#endif
