/*
 * Binds the shared signal pipe to SIGINT; callers deal only with its descriptor.
 */
#include "online/interrupt.h"

#include <signal.h>

#include "common/signal_pipe.h"

namespace brevakt::online {

int takeOverSigint() {
  return common::signalPipe(SIGINT);
}

bool drainSigint(int fd) {
  return common::drainSignalPipe(fd);
}

}  // namespace brevakt::online
