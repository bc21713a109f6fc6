// A real filter (robust_filter, qlfi_main) in a child process, listening on a
// Unix-domain socket in a private directory or on an inet loopback port, and
// the mail-server conversations the hostile-peer tests use to check it.
#ifndef TESTS_ROBUST_FILTER_PROCESS_H
#define TESTS_ROBUST_FILTER_PROCESS_H

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "mta_peer.h"

namespace robust {

enum class socket_kind { unix_domain, inet };

// What the filter process holds: open descriptors and threads.
struct usage {
    int fds = -1;
    int tasks = -1;
    bool operator==(const usage &) const = default;
};
std::string to_string(const usage &u);

// One command and the reply letters it must get, in order ("" for none).
struct step {
    char letter;
    std::string payload;
    std::string replies;
};

// A whole message from 'O' to 'Q' as the test filter answers it.
std::vector<step> normal_conversation();
// The bytes of the commands of steps, frame after frame.
std::string wire_bytes(const std::vector<step> &steps);

class filter_process {
  public:
    // extra: a further argument of robust_filter ("worker"), or empty.
    filter_process(socket_kind kind, int timeout_s, std::string extra = "");
    ~filter_process();
    filter_process(const filter_process &) = delete;
    filter_process &operator=(const filter_process &) = delete;

    // True once the filter accepts connections.
    bool ready() const { return ready_; }
    // "unix:PATH" or "inet:PORT@127.0.0.1", as vt::MtaPeer::connect_to takes it.
    const std::string &spec() const { return spec_; }
    std::optional<vt::MtaPeer> connect() const;
    // A connection whose receive buffer is rcvbuf bytes from the start (set
    // before connecting, so that the window the peer is offered stays small).
    std::optional<vt::MtaPeer> connect_with_rcvbuf(int rcvbuf) const;

    // Plays steps on a new connection; "" or what went wrong.
    std::string play(const std::vector<step> &steps) const;
    // The same on a connection the test made.
    static std::string play_on(vt::MtaPeer &peer, const std::vector<step> &steps);
    // A field of the process's /proc status in kB ("VmSize", "VmRSS"),
    // read from outside: no connection is made.
    std::optional<long> status_kb(const char *field) const;
    // Thread stacks the process has mapped: anonymous writable mappings
    // right above an inaccessible guard of at most 64 KiB, read from outside.
    std::optional<int> stack_mappings() const;
    // Asks the filter what it holds (one connection, which counts itself).
    std::optional<usage> report() const;
    // Asks until the answer equals want or timeout_ms passes; the last answer.
    std::optional<usage> settle(const usage &want, int timeout_ms) const;

    // SIGTERM, then the exit status (nullopt when it did not end in time).
    std::optional<int> stop(int timeout_ms = 20000);
    // The child's standard output and error.
    std::string output() const;

  private:
    bool start(socket_kind kind, int timeout_s);
    std::string dir_;
    std::string log_;
    std::string spec_;
    std::string extra_;
    std::string path_;  // socket file (Unix-domain)
    int port_ = 0;      // loopback port (inet)
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace robust

#endif
