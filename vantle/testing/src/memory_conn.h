// One filter connection held in memory: the library's protocol engine runs
// on a thread of its own over this transport (internal/conn_io.h), and the
// harness hands it one command at a time. A command's exchange is over when
// the engine asks for the next command or has ended the connection; what it
// wrote until then is that command's answer.
#ifndef VANTLE_TESTING_MEMORY_CONN_H
#define VANTLE_TESTING_MEMORY_CONN_H

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/conn_io.h"
#include "internal/context.h"

namespace va_testing {

struct wire_frame {
    char letter;
    std::string payload;
};

class memory_conn final : public conn_io {
  public:
    // Starts the engine on desc, which must outlive the connection. Throws
    // when the context or the thread cannot be made.
    explicit memory_conn(filter_desc *desc);
    // A conversation still under way ends as a dropped connection ends.
    ~memory_conn();
    memory_conn(const memory_conn &) = delete;
    memory_conn &operator=(const memory_conn &) = delete;

    // Sends one command and waits until the engine has handled it. False
    // when the connection had already ended; else the frames written for it
    // in `answer`, and `ended` when the engine ended the connection.
    [[nodiscard]] bool exchange(char letter, std::string payload, std::vector<wire_frame> &answer,
                                bool &ended);

    char *read_cmd(int sd, struct timeval *timeout, char *cmd, size_t *len, const char *name) override;
    int write_cmd(int sd, struct timeval *timeout, int cmd, const char *buf, size_t len) override;
    bool stop_requested() override;
    void release(int sd) override;

  private:
    void run(filter_ctx *ctx);

    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<wire_frame> pending_;  // sent, not yet read by the engine
    bool reading_ = false;               // the engine waits for a command
    bool ended_ = false;                 // the engine has returned
    bool hang_up_ = false;               // the next read sees end of file
    std::vector<wire_frame> written_;    // since the command in hand was sent
    std::string lent_;                   // payload of the command in hand
    std::thread thread_;
};

}  // namespace va_testing

#endif
