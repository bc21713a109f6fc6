// Plays a script against a connected filter and prints the transcript.
#ifndef TOOLS_DRIVE_RUNNER_H
#define TOOLS_DRIVE_RUNNER_H

#include <cstdio>
#include <vector>

#include "events.h"
#include "script.h"
#include "wire.h"

namespace drive {

struct RunOptions {
    int timeout_s = 10;  // wait for each reply
    bool quiet = false;  // print only failed expectations and the summary
};

// What came back for one command.
struct Response {
    enum class End { reply, unanswered, timeout, closed, not_sent } end = End::unanswered;
    std::vector<Event> events;  // modifications, then the reply when end is reply
};

// Runs the script on the connection, printing to out. Returns 0 when every
// command went out and every expectation held, 1 otherwise.
[[nodiscard]] int run_script(const Script &script, Socket conn, const RunOptions &opts, std::FILE *out);

}  // namespace drive

#endif
