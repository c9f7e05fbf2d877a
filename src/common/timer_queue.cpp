#include "common/timer_queue.h"

#include <algorithm>

namespace brevakt::common {

namespace {

class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  WallTime Wall() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

Clock& Clock::System() {
  static SystemClock clock;
  return clock;
}

void ManualClock::Advance(Duration by) {
  std::lock_guard guard(lock_);
  const auto target = Now() + by;
  // Step from one due time to the next, so that a callback sees the time it was due at and a
  // timer it schedules counts from there, as on a clock that moves by itself.
  for (;;) {
    auto next = target;
    for (TimerQueue* queue : queues_) next = std::min(next, queue->nextDue());
    now_.store(std::max(next, Now()).time_since_epoch().count());
    for (TimerQueue* queue : queues_) queue->catchUp();
    if (next >= target) break;
  }
}

bool ManualClock::Attach(TimerQueue& queue) {
  std::lock_guard guard(lock_);
  queues_.push_back(&queue);
  return true;
}

void ManualClock::Detach(TimerQueue& queue) {
  std::lock_guard guard(lock_);
  std::erase(queues_, &queue);
}

TimerQueue::TimerQueue(Clock& clock)
    : clock_(clock), manual_(clock.Attach(*this)), task_([this](std::stop_token st) { run(st); }) {}

TimerQueue::~TimerQueue() {
  if (manual_) clock_.Detach(*this);
  task_.request_stop();
  if (task_.joinable()) task_.join();
}

TimerQueue::Id TimerQueue::Schedule(Duration after, std::function<void()> fn) {
  const auto now = clock_.Now();
  // Saturate far-away timers instead of overflowing the clock's representation.
  const auto room = TimePoint::max() - now;
  return ScheduleAt(after >= room ? TimePoint::max() : now + after, std::move(fn));
}

TimerQueue::Id TimerQueue::ScheduleAt(TimePoint at, std::function<void()> fn) {
  std::lock_guard guard(lock_);
  const Id id = ++lastId_;
  // Only a new first timer changes how long the task sleeps: a burst of timers due together
  // (1000 SHOTs) costs one wake-up, not one each.
  const bool first = due_.empty() || at < due_.begin()->first;
  due_.emplace(at, id);
  timers_.emplace(id, std::make_pair(at, std::move(fn)));
  if (first) wake_.notify_all();
  return id;
}

bool TimerQueue::Cancel(Id id) {
  std::unique_lock guard(lock_);
  return cancelLocked(id);
}

bool TimerQueue::CancelWait(Id id) {
  std::unique_lock guard(lock_);
  if (cancelLocked(id)) return true;
  // A callback that cancels its own timer must not wait for itself.
  if (running_ == id && std::this_thread::get_id() != taskId_)
    settled_.wait(guard, [this, id] { return running_ != id; });
  return false;
}

bool TimerQueue::cancelLocked(Id id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return false;
  auto [first, last] = due_.equal_range(it->second.first);
  for (auto d = first; d != last; ++d) {
    if (d->second == id) {
      due_.erase(d);
      break;
    }
  }
  timers_.erase(it);
  return true;
}

bool TimerQueue::dueLocked() const {
  return !due_.empty() && due_.begin()->first <= clock_.Now();
}

TimerQueue::TimePoint TimerQueue::nextDue() const {
  std::lock_guard guard(lock_);
  return due_.empty() ? TimePoint::max() : due_.begin()->first;
}

void TimerQueue::catchUp() {
  std::unique_lock guard(lock_);
  wake_.notify_all();
  settled_.wait(guard, [this] { return running_ == 0 && !dueLocked(); });
}

void TimerQueue::run(std::stop_token stop) {
  std::unique_lock guard(lock_);
  taskId_ = std::this_thread::get_id();
  while (!stop.stop_requested()) {
    if (!dueLocked()) {
      settled_.notify_all();
      if (due_.empty() || manual_) {
        // A manual clock wakes us when it moves; a new timer wakes us when it is scheduled.
        const auto first = due_.empty() ? TimePoint::max() : due_.begin()->first;
        const auto seen = clock_.Now();
        wake_.wait(guard, stop, [&] {
          return (!due_.empty() && due_.begin()->first < first) ||
                 (manual_ && clock_.Now() != seen);
        });
        continue;
      }
      const auto at = due_.begin()->first;
      const auto now = clock_.Now();
      // Bounded wait: far-away deadlines must not overflow the wait's own arithmetic.
      const auto until = at - now > std::chrono::hours(1) ? now + std::chrono::hours(1) : at;
      wake_.wait_until(guard, stop, until,
                       [this, at] { return !due_.empty() && due_.begin()->first < at; });
      continue;
    }
    const Id id = due_.begin()->second;
    due_.erase(due_.begin());
    auto node = timers_.extract(id);
    running_ = id;
    guard.unlock();
    if (!node.empty()) node.mapped().second();
    node = {};  // what the callback captured goes before anyone is told it has run
    guard.lock();
    running_ = 0;
    settled_.notify_all();
  }
  settled_.notify_all();
}

TimerQueue::Id TimerScope::Schedule(Clock::Duration after, std::function<void()> fn) {
  auto slot = std::make_shared<TimerQueue::Id>(0);
  std::lock_guard guard(lock_);
  // The callback may come due at once: it waits for this lock, by then its id is in place.
  if (closed_) return 0;
  const auto id = timers_.Schedule(after, [this, slot, fn = std::move(fn)] {
    {
      std::lock_guard inner(lock_);
      if (ids_.count(*slot) == 0) return;  // cancelled meanwhile
    }
    fn();
    // Only now: CancelAll must find a running callback and wait for it.
    std::lock_guard inner(lock_);
    ids_.erase(*slot);
  });
  *slot = id;
  ids_.insert(id);
  return id;
}

bool TimerScope::Cancel(TimerQueue::Id id) {
  {
    std::lock_guard guard(lock_);
    ids_.erase(id);
  }
  return timers_.Cancel(id);
}

TimerScope::~TimerScope() {
  {
    std::lock_guard guard(lock_);
    closed_ = true;
  }
  CancelAll();
}

void TimerScope::CancelAll() {
  // A callback that was running may have scheduled its successor meanwhile: go again.
  for (;;) {
    std::set<TimerQueue::Id> ids;
    {
      std::lock_guard guard(lock_);
      ids.swap(ids_);
    }
    if (ids.empty()) return;
    for (const auto id : ids) timers_.CancelWait(id);
  }
}

Periodic::Periodic(TimerQueue& timers, Clock::Duration period, std::function<void()> fn,
                   bool startNow)
    : timers_(timers), period_(period), fn_(std::move(fn)) {
  if (startNow) Start();
}

void Periodic::Start() {
  std::lock_guard guard(lock_);
  if (on_) return;
  on_ = true;
  id_ = timers_.Schedule(period_, [this] { tick(); });
}

void Periodic::Stop() {
  TimerQueue::Id id;
  {
    std::lock_guard guard(lock_);
    if (!on_) return;
    on_ = false;
    id = id_;
  }
  timers_.CancelWait(id);
}

void Periodic::tick() {
  fn_();
  std::lock_guard guard(lock_);
  if (on_) id_ = timers_.Schedule(period_, [this] { tick(); });
}

}  // namespace brevakt::common
