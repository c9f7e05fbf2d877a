#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brevakt::gunlink::udpserver {

// A bounded pool of worker tasks: jobs wait in one list and are taken oldest first. Every waiting
// job has a worker on its way to it: one between jobs that looks at the list before it sleeps, one
// woken for it, or one started for it, up to maxWorkers; a job never waits for a busy worker
// while the limit allows another. Idle workers end after idleTime, except those kept ready
// (KeepReady), which a burst finds already started. The list holds at most
// maxPending jobs, so a flood is refused rather than buffered without limit. Workers are started
// by a task of the pool's own, so that a burst never holds the submitter (the receive loop) in
// thread creation. Submit: any thread.
class WorkerPool {
 public:
  struct Limits {
    std::size_t maxWorkers = 1000;
    std::size_t maxPending = 65536;
    std::chrono::milliseconds idleTime{5000};
    // How long a worker that ran out of jobs keeps looking for the next one before it sleeps.
    std::chrono::microseconds spinTime{50};
  };

  explicit WorkerPool(Limits limits);
  ~WorkerPool();  // drops jobs not yet taken and waits for the running ones
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Returns an error text when the job is refused, else an empty string.
  std::string Submit(std::function<void()> job);
  // Submits each job in turn; returns the errors of the refused ones.
  std::vector<std::string> SubmitAll(std::vector<std::function<void()>>& jobs);

  // Starts workers until n are alive and keeps that many alive from then on, so that a burst of
  // jobs that each hold a worker long (a SHOT waits 1 s) is not held up by thread creation, which
  // costs tens of microseconds a thread. At most maxWorkers.
  void KeepReady(std::size_t n);

  // Workers running: started and not ended, whether busy or idle.
  std::size_t Workers() const;
  std::size_t Pending() const;

 private:
  void work();
  bool spin();
  void spawn(std::stop_token stop);
  std::string submitLocked(std::function<void()>& job);

  const Limits limits_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> jobs_;
  std::atomic<std::size_t> queued_{0};  // jobs_.size(), for workers looking without the lock
  std::size_t live_ = 0;
  std::size_t idle_ = 0;      // sleeping workers not yet handed a wake-up
  std::size_t signals_ = 0;   // wake-ups handed out, not yet taken
  std::size_t looking_ = 0;   // workers between jobs, not asleep
  std::size_t starting_ = 0;  // workers asked of the spawner that have not reached the list yet
  std::size_t toStart_ = 0;   // of those, the ones the spawner has yet to start
  std::size_t ready_ = 0;     // workers that never end for idleness
  std::condition_variable_any spawnWake_;
  bool closing_ = false;
  std::jthread spawner_;  // last: started once the members above exist
};

}  // namespace brevakt::gunlink::udpserver
