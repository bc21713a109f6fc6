// The listener's wake-up: a descriptor that becomes readable as soon as any
// stop is requested, so that the accept loop does not sleep through it.
#ifndef VANTLE_TRANSPORT_STOP_WAKE_H
#define VANTLE_TRANSPORT_STOP_WAKE_H

// Read end of a pipe that is readable once the run state is 1 or more; -1
// when the pipe could not be made (the listener then polls with a limit).
int va_stop_wake_fd();

#endif
