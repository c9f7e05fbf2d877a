#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/clock.h"

namespace brevakt::common {

// Every timer of the program on one task instead of a sleeping thread per timer. Callbacks run on
// that task, outside the queue's lock, one after another, in the order of their due time (equal
// times: in the order they were scheduled); they may schedule and cancel timers themselves and
// must not block for long, since every other timer waits behind them.
// Schedule, ScheduleAt, Cancel and Now: any thread.
class TimerQueue {
 public:
  using Id = std::uint64_t;
  using Duration = Clock::Duration;
  using TimePoint = Clock::TimePoint;

  explicit TimerQueue(Clock& clock = Clock::System());
  ~TimerQueue();  // stops the task; timers not yet due never run
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  TimePoint Now() const { return clock_.Now(); }
  Clock& clock() const { return clock_; }

  Id Schedule(Duration after, std::function<void()> fn);
  Id ScheduleAt(TimePoint at, std::function<void()> fn);
  // True when the timer will not run. False when it already ran, runs just now or was cancelled
  // before.
  bool Cancel(Id id);
  // Cancel that also waits, when the timer's callback is running on the queue's task just now,
  // until it has returned, so that what the callback uses may go right after. Not while holding
  // a lock the callback takes.
  bool CancelWait(Id id);

 private:
  friend class ManualClock;
  void run(std::stop_token stop);
  // Wakes the task and waits until nothing due by the clock is left (ManualClock).
  void catchUp();
  TimePoint nextDue() const;
  bool dueLocked() const;
  bool cancelLocked(Id id);

  Clock& clock_;
  const bool manual_;
  mutable std::mutex lock_;
  std::condition_variable_any wake_;
  std::condition_variable settled_;
  std::multimap<TimePoint, Id> due_;
  std::map<Id, std::pair<TimePoint, std::function<void()>>> timers_;
  Id lastId_ = 0;
  Id running_ = 0;  // the timer whose callback runs now, 0 for none
  std::thread::id taskId_;
  std::jthread task_;  // last: stopped before the members above go
};

// The timers one object schedules on a shared queue, cancelled together when the object goes, so
// that no callback outlives what it uses. Declare it after everything its callbacks touch.
class TimerScope {
 public:
  explicit TimerScope(TimerQueue& timers) : timers_(timers) {}
  ~TimerScope();
  TimerScope(const TimerScope&) = delete;
  TimerScope& operator=(const TimerScope&) = delete;

  // 0 (never runs) once the scope is going.
  TimerQueue::Id Schedule(Clock::Duration after, std::function<void()> fn);
  bool Cancel(TimerQueue::Id id);
  // Returns once none of this scope's callbacks runs or will run (not from one of them).
  void CancelAll();
  TimerQueue& queue() const { return timers_; }

 private:
  TimerQueue& timers_;
  std::mutex lock_;
  std::set<TimerQueue::Id> ids_;
  bool closed_ = false;
};

// A callback every period on a timer queue, until Stop or the end of this object. After Stop
// returns, the callback does not run again and is not running (unless Stop is called from it).
class Periodic {
 public:
  Periodic(TimerQueue& timers, Clock::Duration period, std::function<void()> fn,
           bool startNow = true);
  ~Periodic() { Stop(); }
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;

  void Start();  // first run one period from now; no effect while running
  void Stop();

 private:
  void tick();

  TimerQueue& timers_;
  const Clock::Duration period_;
  std::function<void()> fn_;
  std::mutex lock_;
  bool on_ = false;
  TimerQueue::Id id_ = 0;
};

}  // namespace brevakt::common
