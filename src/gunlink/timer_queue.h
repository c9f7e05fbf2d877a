#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace brevakt::gunlink {

// Timers of the gun registry (online windows, keepalive ticks) on one task instead of one
// thread per timer. Callbacks run on that task, outside the queue's lock, one after another;
// they may schedule and cancel timers themselves. Schedule and Cancel: any thread.
class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;

  TimerQueue();
  ~TimerQueue();  // stops the task; timers not yet due never run
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  Id Schedule(Clock::duration after, std::function<void()> fn);
  // False when the timer already ran (or is running) or was cancelled before.
  bool Cancel(Id id);

 private:
  void run(std::stop_token stop);

  std::mutex lock_;
  std::condition_variable_any wake_;
  std::multimap<Clock::time_point, Id> due_;
  std::map<Id, std::pair<Clock::time_point, std::function<void()>>> timers_;
  Id lastId_ = 0;
  std::jthread task_;  // last: stopped before the members above go
};

}  // namespace brevakt::gunlink
