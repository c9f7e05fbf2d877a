/*
 * Callers append jobs under one lock, and a single worker thread takes them from the front and
 * runs them with the lock released, so a slow job does not block posting. Comparing the counters
 * posted_ and done_ tells when earlier work is finished.
 */
#include "common/serial_queue.h"

namespace brevakt::common {

SerialQueue::SerialQueue(std::size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity), task_([this](std::stop_token st) { run(st); }) {}

SerialQueue::~SerialQueue() {
  task_.request_stop();
  if (task_.joinable()) task_.join();
}

bool SerialQueue::Post(std::function<void()> job) {
  std::lock_guard guard(lock_);
  if (jobs_.size() >= capacity_) {
    ++dropped_;
    return false;
  }
  jobs_.push_back(std::move(job));
  ++posted_;
  wake_.notify_one();
  return true;
}

void SerialQueue::Flush() {
  std::unique_lock guard(lock_);
  // Dropped jobs are not in posted_. With 5 posted and 3 done, this waits for done_ to reach 5,
  // whatever is posted meanwhile.
  const auto target = posted_;
  idle_.wait(guard, [this, target] { return done_ >= target; });
}

std::size_t SerialQueue::Waiting() const {
  std::lock_guard guard(lock_);
  return jobs_.size();
}

std::uint64_t SerialQueue::Dropped() const {
  std::lock_guard guard(lock_);
  return dropped_;
}

void SerialQueue::run(std::stop_token stop) {
  std::unique_lock guard(lock_);
  for (;;) {
    wake_.wait(guard, stop, [this] { return !jobs_.empty(); });
    // Stopping still runs what was queued: the journal's last lines must reach the disk.
    if (jobs_.empty()) break;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    guard.unlock();
    job();
    // Destroys the captures before the job counts as done.
    job = nullptr;
    guard.lock();
    ++done_;
    idle_.notify_all();
  }
}

}  // namespace brevakt::common
