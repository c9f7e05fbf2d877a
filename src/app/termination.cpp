/*
 * Carries SIGTERM into the Qt event loop: a notifier on the signal pipe's descriptor runs the
 * callback there.
 */
#include "app/termination.h"

#include <signal.h>

#include <QSocketNotifier>

#include "common/signal_pipe.h"

namespace brevakt::app {

Termination::Termination() : fd_(common::signalPipe(SIGTERM)) {}

void Termination::onTermination(std::function<void()> cb, QObject* parent) const {
  if (fd_ < 0) return;
  auto* notifier = new QSocketNotifier(fd_, QSocketNotifier::Read, parent);
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [fd = fd_, cb = std::move(cb)] {
    // Drained before cb, since unread bytes would activate the notifier again.
    common::drainSignalPipe(fd);
    cb();
  });
}

}  // namespace brevakt::app
