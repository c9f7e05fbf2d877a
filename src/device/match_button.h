#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

#include "common/timer_queue.h"
#include "device/lights.h"

// The match button: held for more than 3 s it puts the target into match mode for 60 s, with a
// flash of the strip. The button is read through the button tool ("-g" prints "0" while held).
//
// Threads: GetMatchButtonStatus runs in a task of its own and starts the reader (listenForKey) as
// a second task; setMatch is called from the watcher's task and, at the end of match mode, from
// the timer queue.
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
  // Where the end of match mode is timed: the program's queue, else one of the watcher's own.
  common::TimerQueue* timers = nullptr;
};

// Hands one reading at a time from the reader to the watcher without a buffer: the reader waits
// until the watcher has taken its reading.
class ButtonReadings {
 public:
  // False when stop was requested before the reading was taken.
  bool send(int reading, std::stop_token stop);
  // The next reading, or nothing once deadline has passed or stop was requested.
  std::optional<int> receiveUntil(std::chrono::steady_clock::time_point deadline,
                                  std::stop_token stop);

 private:
  std::mutex lock_;
  std::condition_variable_any changed_;
  std::optional<int> slot_;
};

// The reader: each tick, runs the button tool (when present) and hands over 0 when it printed
// exactly "0", else 1. Ends for good when a run fails, or when stop is requested.
void listenForKey(std::stop_token stop, const MatchButtonOptions& options, ButtonReadings& out);

// The watcher. setMatch(true) enters match mode, setMatch(false) goes back to normal mode. Runs
// until stop is requested (the process never requests it).
void GetMatchButtonStatus(std::stop_token stop, Lights& lights,
                          std::function<void(bool match)> setMatch,
                          MatchButtonOptions options = {});

}  // namespace brevakt::device
