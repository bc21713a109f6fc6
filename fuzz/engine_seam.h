// The in-memory transport under the engine fuzz target: the engine's
// transport interface (internal/conn_io.h), served from the fuzz input and
// checked as it is used. seam_start hands it to the context, so the engine
// itself runs unchanged, with the library's socket transport linked but
// never used.
#ifndef FUZZ_ENGINE_SEAM_H
#define FUZZ_ENGINE_SEAM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct filter_ctx;

namespace fuzz {

// One command as the mail server would send it. `action` is not on the
// wire: it tells the test filter what to do while this command is handled.
struct seam_frame {
    char letter;
    uint8_t action;
    std::string payload;
};

struct seam_reply {
    char letter;
    std::string payload;
};

struct seam_script {
    std::vector<seam_frame> frames;
    unsigned stop_after = 0;     // va_stop() says 2 once this many reads were made (0: never)
    unsigned fail_write_at = 0;  // the n-th write fails (0: none)
};

// Arms the seam for one connection with socket sd and makes it ctx's
// transport.
void seam_start(const seam_script &script, int sd, filter_ctx *ctx);
// Ends the connection; returns the replies written.
std::vector<seam_reply> seam_finish();
// The action byte of the command being handled (0 before the first).
uint8_t seam_action();

// Stops the fuzzer with a message: a broken invariant.
[[noreturn]] void fail(const char *what);

}  // namespace fuzz

#endif
