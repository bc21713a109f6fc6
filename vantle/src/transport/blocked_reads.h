// Connection threads that sleep in a blocking read, and the wake-up of all
// of them when every connection is to end now: a read that waits for the
// next command is a plain recv() with the socket's own receive time-out,
// which nothing but data, the time-out or a signal ends, so the request to
// end shuts down the reading side of each socket a thread sleeps on.
#ifndef VANTLE_TRANSPORT_BLOCKED_READS_H
#define VANTLE_TRANSPORT_BLOCKED_READS_H

// While one lives, the calling thread is known to be reading from sd. Make
// it, then look at the run state, then read: a request to end that comes
// before it was made is seen by that look, one that comes after shuts sd.
class blocked_read {
  public:
    explicit blocked_read(int sd);
    ~blocked_read();
    blocked_read(const blocked_read &) = delete;
    blocked_read &operator=(const blocked_read &) = delete;
};

// Shuts down the reading side of every socket a blocked_read names. The run
// state must already say that every connection is to end.
void va_wake_blocked_reads();

#endif
