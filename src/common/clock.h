#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

namespace brevakt::common {

class TimerQueue;

// The time every timer and deadline of the program is measured against. The program runs on the
// steady clock; tests hand a ManualClock to the objects they build and move time themselves, so a
// 40 s window or a 1 s deadline passes in no time and at the very moment the test says.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;

  // The program's clock (steady, moves by itself).
  static Clock& Steady();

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

  // Moves the time on and returns after every timer of the queues on this clock that became due
  // has run (timers those timers schedule inside the new time included). Never from a timer.
  void Advance(Duration by);

 private:
  bool Attach(TimerQueue& queue) override;
  void Detach(TimerQueue& queue) override;

  // Starts well away from zero so that "now minus a window" stays a valid time.
  std::atomic<Duration::rep> now_{
      std::chrono::duration_cast<Duration>(std::chrono::hours(24)).count()};
  std::mutex lock_;  // held through Advance, so a queue cannot go while it is caught up
  std::vector<TimerQueue*> queues_;
};

}  // namespace brevakt::common
