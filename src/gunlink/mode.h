#pragma once

#include <atomic>

#include "gun.pb.h"

// The running mode: the MODE in which the target serves guns. Messages sent in another mode are
// ignored. Read by the gun-link loop, the online check and the settings screen; written by
// the match-mode button, the match watcher and the online check. Any thread.
namespace brevakt::gunlink {

class Mode {
 public:
  explicit Mode(MODE initial = NORMAL) : value_(initial) {}

  MODE Get() const { return static_cast<MODE>(value_.load()); }
  void SetMode(MODE m) { value_.store(static_cast<int>(m)); }

 private:
  std::atomic<int> value_;
};

}  // namespace brevakt::gunlink
