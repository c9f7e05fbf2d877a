#include "app/termination.h"

#include <signal.h>

#include <QSocketNotifier>

#include "common/signal_pipe.h"

namespace brevakt::app {
namespace {

int terminationFd = -1;

}  // namespace

void catchTermination() {
  terminationFd = common::signalPipe(SIGTERM);
}

void onTermination(std::function<void()> cb, QObject* parent) {
  if (terminationFd < 0) return;
  auto* notifier = new QSocketNotifier(terminationFd, QSocketNotifier::Read, parent);
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [cb = std::move(cb)] {
    common::drainSignalPipe(terminationFd);
    cb();
  });
}

}  // namespace brevakt::app
