/*
 * Runs callbacks at their due times on one thread. due_ orders the ids by time, while timers_
 * finds time and callback by id; both change under lock_, and Schedule wakes the task in case the
 * new timer is the earliest.
 */
#include "gunlink/timer_queue.h"

namespace brevakt::gunlink {

TimerQueue::TimerQueue() : task_([this](std::stop_token st) { run(st); }) {}

TimerQueue::~TimerQueue() {
  task_.request_stop();
  // Waits for a callback that is still running.
  if (task_.joinable()) task_.join();
}

TimerQueue::Id TimerQueue::Schedule(Clock::duration after, std::function<void()> fn) {
  const auto now = Clock::now();
  // Saturate far-away timers instead of overflowing the clock's representation.
  const auto room = Clock::time_point::max() - now;
  const auto at = after >= room ? Clock::time_point::max() : now + after;
  std::lock_guard guard(lock_);
  const Id id = ++lastId_;
  due_.emplace(at, id);
  timers_.emplace(id, std::make_pair(at, std::move(fn)));
  wake_.notify_all();
  return id;
}

bool TimerQueue::Cancel(Id id) {
  std::lock_guard guard(lock_);
  auto it = timers_.find(id);
  if (it == timers_.end()) return false;
  auto [first, last] = due_.equal_range(it->second.first);
  // Timers can share a due time, so the id picks the right entry.
  for (auto d = first; d != last; ++d) {
    if (d->second == id) {
      due_.erase(d);
      break;
    }
  }
  timers_.erase(it);
  return true;
}

void TimerQueue::run(std::stop_token stop) {
  std::unique_lock guard(lock_);
  while (!stop.stop_requested()) {
    if (due_.empty()) {
      wake_.wait(guard, stop, [this] { return !due_.empty(); });
      continue;
    }
    const auto at = due_.begin()->first;
    const auto now = Clock::now();
    if (now < at) {
      // Bounded wait: far-away deadlines must not overflow the wait's own arithmetic.
      const auto until = at - now > std::chrono::hours(1) ? now + std::chrono::hours(1) : at;
      // Only an earlier deadline or a stop ends this wait early; after a timeout the loop reads
      // the first entry afresh, as it may have been cancelled.
      wake_.wait_until(guard, stop, until,
                       [this, at] { return !due_.empty() && due_.begin()->first < at; });
      continue;
    }
    const Id id = due_.begin()->second;
    due_.erase(due_.begin());
    // Taken out before the lock is released, so Cancel returns false from here on and the callback
    // can use the queue without deadlock.
    auto node = timers_.extract(id);
    guard.unlock();
    if (!node.empty()) node.mapped().second();
    guard.lock();
  }
}

}  // namespace brevakt::gunlink
