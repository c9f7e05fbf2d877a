#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "common/serial_queue.h"
#include "common/timer_queue.h"
#include "device/lights.h"

// The match button: held for more than 3 s it puts the target into match mode for 60 s, with a
// flash of the strip. The button is read through the button tool ("-g" prints "0" while held).
namespace brevakt::device {

struct MatchButtonOptions {
  std::filesystem::path tool = "/usr/bin/pairgpio";
  // The reader's and the watcher's tick.
  std::chrono::milliseconds tick = std::chrono::seconds(1);
  // The reader's pause between its tick and the tool run.
  std::chrono::milliseconds readDelay = std::chrono::milliseconds(5);
  // The button must be seen held for longer than this.
  std::chrono::milliseconds holdTime = std::chrono::seconds(3);
  std::chrono::milliseconds matchDuration = std::chrono::seconds(60);
  // A run of the button tool past this is killed and counts as failed.
  std::chrono::milliseconds toolTimeLimit = std::chrono::seconds(10);
};

// The match watcher (watcherTick) with its reader (readerTick, read). Both tick on the timer
// queue. The reader's tool runs and the strip work of an entry (save, flash, restore) wait for a
// child program or the disk, so the timers hand them to the lane; the watcher's own decisions are
// quick and stay on the timer queue.
//
// Each reader tick runs the tool (when present) and hands over 0 when it printed exactly "0",
// else 1; a failed run (one past the tool's time limit included) hands over nothing, and the
// reader tries again at its next tick. The watcher takes each reading at once, except
// in match mode: then the reader waits with its reading until match mode's pause is over. At each
// watcher tick, a 0 seen for longer than the hold time enters match mode: SaveLight,
// setMatch(true), FlashLight, setMatch(false) scheduled after the match duration, RestoreLight,
// then a pause of the match duration with no readings taken, after which the button counts as
// released.
//
// Threads: made and destroyed on one thread; setMatch is called on the lane (entry) and on the
// timer queue (end of match mode). The destructor stops both ticks; an end of match mode not yet
// due is dropped with it.
class MatchButton {
 public:
  using Clock = common::Clock;

  // timers and lane must outlive the watcher; the lane may be shared with other work, though a
  // slow job on it delays the readings.
  MatchButton(Lights& lights, std::function<void(bool match)> setMatch, common::TimerQueue& timers,
              common::SerialQueue& lane, MatchButtonOptions options = {});
  ~MatchButton();
  MatchButton(const MatchButton&) = delete;
  MatchButton& operator=(const MatchButton&) = delete;

 private:
  // Each with lock_ held.
  void laterLocked(Clock::TimePoint at, std::function<void()> fn);
  void takeLocked(int reading);
  void nextReadLocked();

  void readerTick();   // timer
  void read();         // lane
  void watcherTick();  // timer
  void enter();        // lane
  void resume();       // timer, at the end of match mode's pause

  Lights& lights_;
  const std::function<void(bool)> setMatch_;
  common::TimerQueue& queue_;
  common::SerialQueue& lane_;
  const MatchButtonOptions options_;

  std::mutex lock_;
  bool stopping_ = false;
  // The last reading and since when it holds; a 0 after a 0 keeps the time.
  int last_ = 0;
  Clock::TimePoint since_;
  bool paused_ = false;         // match mode: readings wait
  std::optional<int> waiting_;  // the reading that waits
  Clock::TimePoint readerTick_;
  Clock::TimePoint watcherTick_;
  common::TimerScope timers_;  // last: cancelled before what its callbacks use goes
};

}  // namespace brevakt::device
