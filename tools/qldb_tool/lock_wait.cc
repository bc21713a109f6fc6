#include "lock_wait.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace qldb_tool {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a wait stays silent.
constexpr Clock::duration kQuiet = std::chrono::seconds(1);
// Retries start quick, for a lock held only for a moment, and slow down to
// this pace.
constexpr milliseconds kFirstPause{5};
constexpr milliseconds kLongestPause{100};

}  // namespace

std::optional<int> wait_for_lock(const LockWait &w, const char *kind, const std::string &file, int busy,
                                 const std::function<int(bool wait)> &attempt) {
    const Clock::time_point start = Clock::now();
    const std::optional<Clock::time_point> give_up =
        w.bound ? std::optional(start + std::chrono::seconds(*w.bound)) : std::nullopt;
    bool told = false;
    Clock::duration pause = kFirstPause;
    for (;;) {
        const int status = attempt(false);
        if (status != busy) return status;
        const Clock::time_point now = Clock::now();
        if (give_up && now >= *give_up) {
            std::fprintf(
                stderr,
                "qldb-tool: gave up waiting for the %s lock on %s (held by another process) after %ld "
                "seconds (-w %ld)\n",
                kind, file.c_str(), *w.bound, *w.bound);
            return std::nullopt;
        }
        if (!told && now - start >= kQuiet) {
            std::fprintf(stderr, "qldb-tool: waiting for the %s lock on %s (held by another process)\n", kind,
                         file.c_str());
            told = true;
            // Without a bound the kernel's own wait takes over: it hands the
            // lock over as soon as it is free.
            if (!give_up) return attempt(true);
        }
        Clock::time_point next = now + pause;
        if (!told) next = std::min(next, start + kQuiet);
        if (give_up) next = std::min(next, *give_up);
        std::this_thread::sleep_until(next);
        pause = std::min<Clock::duration>(pause * 2, kLongestPause);
    }
}

}  // namespace qldb_tool
