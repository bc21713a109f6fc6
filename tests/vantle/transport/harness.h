// Test support for the transport: filter programs run as child processes,
// temporary directories, free ports, and a scripted mail-server conversation.
#ifndef TESTS_VANTLE_TRANSPORT_HARNESS_H
#define TESTS_VANTLE_TRANSPORT_HARNESS_H

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "mta_peer.h"

namespace vt {

// A directory under /tmp, removed with its contents at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// How a Child starts besides its arguments. With listen_fds, it is started
// as a service manager starts a socket-activated program: the descriptors
// become 3, 4, ... and LISTEN_FDS (and LISTEN_FDNAMES when fd_names is not
// empty) say so, with LISTEN_PID naming the program itself, or, with
// foreign_listen_pid, another process (the test's).
struct Launch {
    std::vector<std::string> env;  // NAME=VALUE added to the test's own
    std::vector<int> listen_fds;
    std::string fd_names;
    bool foreign_listen_pid = false;
    std::string cwd;  // empty: the test's
};

// A program started with posix_spawn, standard output and error going to a
// file. Killed (SIGKILL) and reaped at the end if still running.
class Child {
  public:
    Child(const std::string &program, const std::vector<std::string> &args, const Launch &launch = {});
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    bool signal(int sig) const;
    // The exit status (128 + signal number after a signal), or nullopt if the
    // program is still running after timeout_ms.
    std::optional<int> wait_exit(int timeout_ms);
    bool running();
    std::string output() const;
    // Waits until the output holds text.
    bool wait_output(const std::string &text, int timeout_ms) const;
    // How many lines of the output begin with prefix.
    int count_lines(const std::string &prefix) const;

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    TempDir dir_;
    std::string out_path_;
};

// A port on the loopback address of family (AF_INET, AF_INET6) that was
// free a moment ago; 0 when none could be found.
int free_port(int family);
bool have_ipv6_loopback();
bool path_exists(const std::string &path);

// One step of a conversation: a command and the reply letter it must get
// (0: none expected).
struct Step {
    char letter;
    std::string payload;
    char reply;
};

// The whole life of one message on a connection, 'O' to 'Q'. rcpt_bad is
// the reply to the recipient "<bad@example.com>", eom the reply to 'E',
// sender the envelope sender.
std::vector<Step> full_conversation(char rcpt_bad, char eom,
                                    const std::string &sender = "<alice@example.com>");
// Plays steps on peer; returns "" or a description of the first mismatch.
std::string play(MtaPeer &peer, const std::vector<Step> &steps, int timeout_ms = 10000);

}  // namespace vt

#endif
