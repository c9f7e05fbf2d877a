#pragma once

#include <functional>

class QObject;

namespace brevakt::app {

// SIGTERM, as a service manager or kill sends it, closes the program the way closing its window
// does (the entry then ends with 128 + SIGTERM instead of 0). The entry builds one early in
// start-up, so that a signal arriving before the window exists is kept; onTermination, called on
// the user-interface thread once the application object exists, runs cb there for it (at once if
// one already arrived). parent owns the watcher.
class Termination {
 public:
  Termination();
  void onTermination(std::function<void()> cb, QObject* parent) const;

 private:
  int fd_ = -1;
};

}  // namespace brevakt::app
