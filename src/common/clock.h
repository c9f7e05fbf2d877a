#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

namespace brevakt::common {

class TimerQueue;

// The program's one clock, with its two readings. Now() is steady: every timer, deadline, age and
// expiry is measured against it, so nothing but time stamps depends on the wall clock being right
// or moving evenly (a board without a clock battery starts at an old time until the network sets
// it). Wall() is the calendar time, read only for stamps (names, journal and log lines) and for
// the calendar of the daily update check. The program runs on the system's clocks; tests hand a
// ManualClock to the objects they build and move time themselves, so a 40 s window or a 1 s
// deadline passes in no time and at the very moment the test says, and the wall clock jumps when
// the test says.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  virtual WallTime Wall() const = 0;

  // The program's clock: the system's steady and wall clocks.
  static Clock& System();

 private:
  friend class TimerQueue;
  // A clock that moves only when told needs to wake the queues that wait on it.
  virtual bool Attach(TimerQueue&) { return false; }
  virtual void Detach(TimerQueue&) {}
};

// A clock for tests: stands still until Advance. Any thread.
class ManualClock final : public Clock {
 public:
  ManualClock() = default;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  TimePoint Now() const override { return TimePoint(Duration(now_.load())); }
  // Moves on with Now(); starts at the system's wall time of the clock's making.
  WallTime Wall() const override {
    return WallTime(std::chrono::duration_cast<WallTime::duration>(Duration(now_.load()) +
                                                                   Duration(wallOffset_.load())));
  }

  // Moves the time on and returns after every timer of the queues on this clock that became due
  // has run (timers those timers schedule inside the new time included). Never from a timer.
  void Advance(Duration by);
  // Sets the wall clock (forwards or backwards) without moving the steady time, as the network
  // setting the clock of a board does.
  void SetWall(WallTime to) {
    wallOffset_.store(
        (std::chrono::duration_cast<Duration>(to.time_since_epoch()) - Duration(now_.load()))
            .count());
  }

 private:
  bool Attach(TimerQueue& queue) override;
  void Detach(TimerQueue& queue) override;

  // Starts well away from zero so that "now minus a window" stays a valid time.
  std::atomic<Duration::rep> now_{
      std::chrono::duration_cast<Duration>(std::chrono::hours(24)).count()};
  // Wall() minus Now().
  std::atomic<Duration::rep> wallOffset_{
      (std::chrono::duration_cast<Duration>(std::chrono::system_clock::now().time_since_epoch()) -
       std::chrono::hours(24))
          .count()};
  std::mutex lock_;  // held through Advance, so a queue cannot go while it is caught up
  std::vector<TimerQueue*> queues_;
};

}  // namespace brevakt::common
