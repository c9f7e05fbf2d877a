#pragma once

namespace brevakt::app {

// The process entry: takes the single-instance lock, starts every task and the window in their
// order, runs the event loop and shuts down. Returns only on the early exits of start-up; a normal
// shutdown ends the process itself with status 0.
int run(int argc, char** argv);

}  // namespace brevakt::app
