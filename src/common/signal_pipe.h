#pragma once

namespace brevakt::common {

// Turns a signal into a byte on a pipe, so that a thread can wait for it with poll or an event
// loop instead of running code inside the signal handler. Installs the handler for sig once and
// returns the pipe's reading end (non-blocking), or -1 when no pipe could be made.
int signalPipe(int sig);

// Empties the reading end; true when at least one signal had arrived.
bool drainSignalPipe(int fd);

}  // namespace brevakt::common
