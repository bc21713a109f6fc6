// Deadlines and waits on a connection's socket, shared by the frame reader
// and the frame writer.
#ifndef VANTLE_TRANSPORT_WAIT_H
#define VANTLE_TRANSPORT_WAIT_H

#include <sys/time.h>

#include <chrono>
#include <cstdint>

namespace va_transport {

using clock_type = std::chrono::steady_clock;

// One deadline for a whole frame. Absurdly long limits are cut to a year, and
// a missing limit waits for ever. The clock is read only when the deadline
// starts: at the first wait, or when a blocking read is about to begin.
class deadline {
  public:
    explicit deadline(const struct timeval *limit);

    bool bounded() const { return bounded_; }
    // The limit, cut to a year.
    const struct timeval &span() const { return span_; }
    // Starts the deadline now, unless it has started already.
    void start();
    // Milliseconds left for poll(): -1 for no limit, 0 once passed (poll
    // then still reports what is ready right now).
    int poll_ms();
    bool passed() const { return bounded_ && started_ && clock_type::now() >= at_; }

  private:
    clock_type::duration length() const;

    bool bounded_ = false;
    bool started_ = false;
    struct timeval span_ {};
    clock_type::time_point at_{};
};

enum class wait_result { ready, timeout, stopped, error };

// Waits until sd is ready for `events`, the deadline passes, or the
// transport asks every connection to end (its wake-up pipe).
wait_result wait_for(int sd, short events, deadline &dl);

}  // namespace va_transport

#endif
