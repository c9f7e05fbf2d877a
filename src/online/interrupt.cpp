#include "online/interrupt.h"

#include <signal.h>

#include "common/signal_pipe.h"

namespace online {

int takeOverSigint() {
  return brevakt::signalPipe(SIGINT);
}

bool drainSigint(int fd) {
  return brevakt::drainSignalPipe(fd);
}

}  // namespace online
