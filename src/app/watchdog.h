#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/timer_queue.h"

namespace brevakt::app {

// Set by brevakt-supervise in the program's environment: the number of the descriptor on which
// the program tells it that it is alive (the writing end of a pipe).
inline constexpr const char* kWatchdogVariable = "BREVAKT_WATCHDOG_FD";

// The program's half of the supervisor's watchdog. Parts that must never stop (the gun link's
// receive loop, the camera loop) tick at least once a second; every beat the watchdog tells the
// supervisor "alive" when each of them ticked since the beat before, or names the silent ones.
// A supervisor that hears no "alive" for its time-out ends the program and starts it again. Each
// word is one line of a pipe, written whole without waiting: a supervisor that does not read
// costs the program nothing.
//
// part and start: the entry, before the parts run. Ticks: any thread. closedByOperator: the
// entry, once the window closed.
class Watchdog {
 public:
  // fd: the supervisor's pipe, -1 when none watches (then nothing is ever written).
  explicit Watchdog(int fd, std::chrono::milliseconds beat = std::chrono::seconds(5));
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // The tick of a part named name (as the supervisor's log will name it). Cheap: one store.
  std::function<void()> part(std::string name);
  // Tells the supervisor to watch from now on, and beats every period on timers, which must
  // outlive this object.
  void start(common::TimerQueue& timers);
  // The one end the supervisor must not undo: the operator closed the window.
  void closedByOperator();

  // The descriptor the supervisor named in kWatchdogVariable, made close-on-exec so that the
  // device programs do not hold it; -1 when there is none or it is no pipe.
  static int fdFromEnvironment();

 private:
  struct Part {
    std::string name;
    std::atomic<bool> ticked{false};
  };
  void say(std::string_view line) const;
  void beat();

  const int fd_;
  const std::chrono::milliseconds period_;
  std::deque<Part> parts_;  // a deque: ticks keep their part's address
  std::unique_ptr<common::Periodic> beats_;
};

}  // namespace brevakt::app
