#include "gunlink/udpserver/worker_pool.h"

#include <system_error>
#include <thread>

#include "common/log.h"

namespace udpserver {

WorkerPool::WorkerPool(Limits limits)
    : limits_(limits), spawner_([this](std::stop_token st) { spawn(st); }) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard guard(lock_);
    closing_ = true;
    jobs_.clear();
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
  if (idle_ > 0) {
    --idle_;
    ++signals_;
    wake_.notify_one();
  } else if (live_ < limits_.maxWorkers) {
    ++live_;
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

void WorkerPool::spawn(std::stop_token stop) {
  std::unique_lock guard(lock_);
  for (;;) {
    spawnWake_.wait(guard, stop, [this] { return toStart_ > 0; });
    if (stop.stop_requested() || closing_) {
      live_ -= toStart_;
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
      // Without any worker the waiting jobs would never run.
      if (live_ == 0) jobs_.clear();
    }
  }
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
