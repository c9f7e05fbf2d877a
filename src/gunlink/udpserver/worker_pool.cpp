#include "gunlink/udpserver/worker_pool.h"

#include <system_error>
#include <thread>

namespace udpserver {

WorkerPool::WorkerPool(Limits limits) : limits_(limits) {}

WorkerPool::~WorkerPool() {
  std::unique_lock guard(lock_);
  closing_ = true;
  jobs_.clear();
  wake_.notify_all();
  ended_.wait(guard, [this] { return live_ == 0; });
}

std::string WorkerPool::Submit(std::function<void()> job) {
  std::lock_guard guard(lock_);
  if (closing_) return "pool closed";
  if (jobs_.size() >= limits_.maxPending) return "too many jobs waiting";
  jobs_.push_back(std::move(job));
  if (idle_ > 0) {
    --idle_;
    ++signals_;
    wake_.notify_one();
    return {};
  }
  if (live_ >= limits_.maxWorkers) return {};  // a busy worker takes it when done
  try {
    std::thread([this] { work(); }).detach();
    ++live_;
  } catch (const std::system_error& e) {
    if (live_ == 0) {
      jobs_.pop_back();
      return std::string("cannot start worker: ") + e.what();
    }
  }
  return {};
}

void WorkerPool::work() {
  std::unique_lock guard(lock_);
  for (;;) {
    if (closing_) break;
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      guard.unlock();
      job();
      job = nullptr;  // the job's captures go before the lock is taken again
      guard.lock();
      continue;
    }
    ++idle_;
    const bool woken = wake_.wait_for(guard, limits_.idleTime,
                                      [this] { return closing_ || signals_ > 0; });
    if (signals_ > 0) {
      --signals_;  // Submit already took this worker off the idle count
      continue;
    }
    --idle_;
    if (!woken) break;  // idle too long
  }
  --live_;
  // Notified under the lock: once the destructor sees live_ == 0 no worker touches the pool.
  ended_.notify_all();
}

std::size_t WorkerPool::Workers() const {
  std::lock_guard guard(lock_);
  return live_;
}

std::size_t WorkerPool::Pending() const {
  std::lock_guard guard(lock_);
  return jobs_.size();
}

}  // namespace udpserver
