#include "gunlink/udpserver/worker_pool.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "common/log.h"

namespace brevakt::gunlink::udpserver {

WorkerPool::WorkerPool(Limits limits)
    : limits_(limits), spawner_([this](std::stop_token st) { spawn(st); }) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard guard(lock_);
    closing_ = true;
    jobs_.clear();
    queued_ = 0;
    wake_.notify_all();
  }
  spawner_.request_stop();
  spawner_.join();
  std::unique_lock guard(lock_);
  ended_.wait(guard, [this] { return live_ == 0; });
}

std::string WorkerPool::submitLocked(std::function<void()>& job) {
  if (closing_) return "pool closed";
  if (jobs_.size() >= limits_.maxPending) return "too many jobs waiting";
  jobs_.push_back(std::move(job));
  queued_.store(jobs_.size(), std::memory_order_release);
  // Only jobs beyond the workers already on their way need another one: most of the time a
  // worker just done with a job takes the next without any wake-up.
  if (jobs_.size() <= looking_ + signals_ + starting_) return {};
  if (idle_ > 0) {
    --idle_;
    ++signals_;
    wake_.notify_one();
  } else if (live_ < limits_.maxWorkers) {
    ++live_;
    ++starting_;
    ++toStart_;
    spawnWake_.notify_one();
  }  // else a busy worker takes it when done
  return {};
}

std::string WorkerPool::Submit(std::function<void()> job) {
  std::lock_guard guard(lock_);
  return submitLocked(job);
}

std::vector<std::string> WorkerPool::SubmitAll(std::vector<std::function<void()>>& jobs) {
  std::vector<std::string> errors;
  std::lock_guard guard(lock_);
  for (auto& job : jobs) {
    if (auto err = submitLocked(job); !err.empty()) errors.push_back(std::move(err));
  }
  return errors;
}

void WorkerPool::KeepReady(std::size_t n) {
  std::lock_guard guard(lock_);
  if (closing_) return;
  ready_ = std::min(n, limits_.maxWorkers);
  if (live_ >= ready_) return;
  const std::size_t more = ready_ - live_;
  live_ += more;
  starting_ += more;
  toStart_ += more;
  spawnWake_.notify_one();
}

void WorkerPool::spawn(std::stop_token stop) {
  std::unique_lock guard(lock_);
  for (;;) {
    spawnWake_.wait(guard, stop, [this] { return toStart_ > 0; });
    if (stop.stop_requested() || closing_) {
      live_ -= toStart_;
      starting_ -= toStart_;
      toStart_ = 0;
      ended_.notify_all();
      return;
    }
    --toStart_;
    guard.unlock();
    bool started = true;
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error& e) {
      started = false;
      spdlog::error("start worker fail, {}", e.what());
    }
    guard.lock();
    if (!started) {
      --live_;
      --starting_;
      // Without any worker the waiting jobs would never run.
      if (live_ == 0) {
        jobs_.clear();
        queued_ = 0;
      }
    }
  }
}

// Waits up to spinTime for a job without the lock; true when one showed up.
bool WorkerPool::spin() {
  if (limits_.spinTime.count() <= 0) return false;
  const auto until = std::chrono::steady_clock::now() + limits_.spinTime;
  do {
    if (queued_.load(std::memory_order_acquire) > 0) return true;
    // Lets the receive loop run when it shares this core.
    std::this_thread::yield();
  } while (std::chrono::steady_clock::now() < until);
  return queued_.load(std::memory_order_acquire) > 0;
}

void WorkerPool::work() {
  std::unique_lock guard(lock_);
  --starting_;
  ++looking_;
  for (;;) {
    if (closing_) {
      --looking_;
      break;
    }
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.store(jobs_.size(), std::memory_order_release);
      --looking_;
      guard.unlock();
      job();
      job = nullptr;  // the job's captures go before the lock is taken again
      guard.lock();
      ++looking_;
      continue;
    }
    guard.unlock();
    const bool found = spin();
    guard.lock();
    // A job submitted since the look above counted on this worker, which nobody wakes.
    if (found || !jobs_.empty()) continue;
    --looking_;
    ++idle_;
    bool woken = false;
    do {
      woken = wake_.wait_for(guard, limits_.idleTime, [this] { return closing_ || signals_ > 0; });
    } while (!woken && live_ <= ready_);
    if (signals_ > 0) {
      --signals_;  // Submit already took this worker off the idle count
      ++looking_;
      continue;
    }
    --idle_;
    if (!woken || closing_) break;  // idle too long, or the pool closes
  }
  --live_;
  // Notified under the lock: once the destructor sees live_ == 0 no worker touches the pool.
  ended_.notify_all();
}

std::size_t WorkerPool::Workers() const {
  std::lock_guard guard(lock_);
  return live_ - starting_;
}

std::size_t WorkerPool::Pending() const {
  std::lock_guard guard(lock_);
  return jobs_.size();
}

}  // namespace brevakt::gunlink::udpserver
