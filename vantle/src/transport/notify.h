// Readiness for a service manager: with NOTIFY_SOCKET set (a path, or '@'
// and the name of an abstract socket), a state line such as "READY=1" goes
// there as one datagram. Without it nothing is sent.
#ifndef VANTLE_TRANSPORT_NOTIFY_H
#define VANTLE_TRANSPORT_NOTIFY_H

// Sends state to the NOTIFY_SOCKET of the environment, if any. A failure is
// logged (LOG_WARNING) but changes nothing else: the filter serves anyway.
void va_notify(const char *state, const char *name);

#endif
