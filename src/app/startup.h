#pragma once

namespace brevakt::app {

// The process entry: takes the single-instance lock, starts every task and the window in their
// order, runs the event loop and shuts down. Returns only on the early exits of start-up (1 when
// the lock file cannot be opened, 0 when another copy holds it); a shutdown ends the process
// itself: with status 0 when the operator closed the window, 143 (128 + SIGTERM) after a
// termination signal, which is no end the operator asked for.
int run(int argc, char** argv);

}  // namespace brevakt::app
