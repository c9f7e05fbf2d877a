#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

namespace brevakt::common {

// Work done off the caller's thread, one job after another in the order posted, on a task of the
// queue's own (one thread per lane: a job may block on a disk or a child program, and must delay
// only the work of its own lane). The queue is bounded; a job that does not fit is dropped and
// counted, so a stuck lane never holds up its callers or grows without end.
// Every function may be called from any thread; Flush not from a job of the same queue.
class SerialQueue {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  explicit SerialQueue(std::size_t capacity = kUnbounded);
  ~SerialQueue();  // runs what is queued, then ends the task
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // False, and the job is dropped, when capacity jobs are waiting already.
  bool Post(std::function<void()> job);
  // Waits until every job posted before has run (tests, tools, orderly shutdown).
  void Flush();
  std::size_t Waiting() const;
  std::uint64_t Dropped() const;

 private:
  void run(std::stop_token stop);

  const std::size_t capacity_;
  mutable std::mutex lock_;
  std::condition_variable_any wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> jobs_;
  std::uint64_t posted_ = 0;
  std::uint64_t done_ = 0;
  std::uint64_t dropped_ = 0;
  std::jthread task_;  // last: ends before the members above go
};

}  // namespace brevakt::common
