// What the engine tests share: a recording filter, a runner that plays one
// connection over a real socket pair (the test is the mail server), capture
// of the library's log lines, and command builders.
#ifndef TESTS_VANTLE_ENGINE_FIXTURE_H
#define TESTS_VANTLE_ENGINE_FIXTURE_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <syslog.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <vantle/vantle.h>

#include "internal/conn_io.h"
#include "internal/context.h"
#include "log_capture.h"
#include "mta_peer.h"

// Test and fuzz builds only (compiled from the engine with VANTLE_TESTING).
void va_test_reset_next_states();

namespace et {

// A filter whose callbacks write what they saw into `events` and return what
// the test queued for them (R_CONTINUE once a queue is empty). Hooks run
// inside the callback, before it returns, with the live context.
struct Recorder {
    std::vector<std::string> events;
    std::map<std::string, std::deque<int>> results;
    std::map<std::string, std::function<void(filter_ctx *)>> hooks;
    // xxfi_negotiate's out-values (applied when set) and what it was offered.
    bool neg_set = false;
    unsigned long neg_actions = 0, neg_flags = 0;

    void queue(const std::string &cb, std::initializer_list<int> rs) {
        for (int r : rs) results[cb].push_back(r);
    }
    int next(const std::string &cb, filter_ctx *ctx);
    int count(std::string_view prefix) const;
};

// The recorder of the connection the calling thread runs.
Recorder *current();

// A descriptor with every callback set, recording into the thread's
// recorder.
filter_desc recording_desc(int version = QLFI_VERSION, unsigned long actions = 0);

// The library's log lines, as every test captures them.
using vt::LogCapture;
using vt::LogLine;

struct RunOptions {
    int dbg = 0;
    unsigned long flags = 0;  // first value, as the transport sets it
    int64_t timeout = 5;
    unsigned long conn_id = 7;
    bool capture_stdout = false;
    bool close_after_script = true;  // end of file after the script
    // The mail server writes the script and goes away before the filter
    // starts: every reply then fails.
    bool hangup_first = false;
};

struct RunResult {
    int rc = 0;
    std::vector<vt::Frame> replies;
    filter_ctx after{};  // scalar fields as the loop left them
    std::vector<std::string> events;
    std::string out;  // standard output, when captured
    // The reply letters in order, e.g. "Occc".
    std::string letters() const;
};

// Runs one connection: the script is written to the filter's socket, then
// (by default) the mail server's side is shut for writing; va_engine runs on
// a thread of its own, then va_clr_ctx, as the transport does it.
RunResult run(const filter_desc &desc, Recorder &rec, std::string_view script, const RunOptions &opt = {});

// An in-memory transport on a clock the test sets: the engine without
// sockets, threads or sleeps. Each command arrives at a time of the script;
// a read waits from the clock's present for the limit the engine hands it,
// and times out (the clock jumps to the deadline) when the next command comes
// later than that. After the script the mail server has gone (end of file).
class ClockedIo final : public conn_io {
  public:
    struct Arrival {
        std::chrono::milliseconds at;
        std::string frame;  // one whole frame, as cmd() builds it
    };
    explicit ClockedIo(std::vector<Arrival> script) : script_(std::move(script)) {}

    // The run state asks every connection to end from this time on.
    void stop_at(std::chrono::milliseconds at) { stop_at_ = at; }

    char *read_cmd(int sd, struct timeval *timeout, char *cmd, size_t *len, const char *name) override;
    int write_cmd(int sd, struct timeval *timeout, int cmd, const char *buf, size_t len) override;
    bool stop_requested() override;
    void release(int sd) override;
    void cut(int sd) override;

    std::chrono::milliseconds now{0};
    std::vector<vt::Frame> replies;
    // Handed to each read; milliseconds::max() for no limit.
    std::vector<std::chrono::milliseconds> limits;
    bool released = false;
    int writes = 0;         // write_cmd calls so far
    int fail_write_at = 0;  // this write (counted from 1) fails; 0: none
    int cuts = 0;           // cut calls

  private:
    std::vector<Arrival> script_;
    size_t next_ = 0;
    std::string payload_;  // the payload lent by the last read
    std::optional<std::chrono::milliseconds> stop_at_;
};

// Runs one connection over `io` on the calling thread, then va_clr_ctx.
RunResult run_on(const filter_desc &desc, Recorder &rec, ClockedIo &io, const RunOptions &opt = {});

// Command builders (whole frames).
std::string cmd(char letter, std::string_view payload = {});
std::string opt(uint32_t version = 6, uint32_t actions = 0, uint32_t flags = 0);
std::string macros(char stage, std::initializer_list<std::string_view> name_values);
std::string connect4(std::string_view host, std::string_view port2, std::string_view addr);
// 'C' with any family byte followed by port bytes and an address text.
std::string connect_inet(char family, std::string_view host, std::string_view port2, std::string_view addr);
std::string connect_unix(std::string_view host, std::string_view path);
std::string connect_u(std::string_view host);
std::string helo(std::string_view arg);
std::string mail(std::initializer_list<std::string_view> args);
std::string rcpt(std::initializer_list<std::string_view> args);
std::string header(std::string_view name, std::string_view value);

// The usual opening: negotiation, connection, HELO.
std::string opening();

// The macro slots as text, e.g. "0:{j}=mx|3:{rcpt_addr}=a", for slots set.
std::string slots_text(const filter_ctx *ctx);

}  // namespace et

#endif
