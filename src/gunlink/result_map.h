#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/timer_queue.h"
#include "gun.pb.h"

// Pending results: the camera side files the score of each shot under the shot's gun id and seq;
// a SHOT waiting for its score is an entry here with a deadline on the timer queue, and whichever
// comes first, the filing or the deadline, completes it.
namespace brevakt::gunlink {

struct result {
  ::Target Target;
  common::Clock::TimePoint Birth;
  std::string GunId;
  std::int32_t Seq = 0;
};

// The gun id immediately followed by the decimal seq: g1 with seq 7 gives "g17". Two shots can
// share a key ("g1" with 17 and "g11" with 7), and then a waiter may take the other shot's score.
// The key is kept as the gun link has always formed it (its log lines show it); within the one
// second a result lives such a pair is rare.
std::string Key(const std::string& gunId, std::int32_t seq);

// AddResult: the camera side. Await: the gun-link loop. Deadlines and the clean-up
// run on the timer queue (the one given, else one of the map's own).
class ResultMap {
 public:
  struct Options {
    common::Clock::Duration gcPeriod = std::chrono::seconds(2);  // clean-up period
    common::Clock::Duration maxAge =
        std::chrono::seconds(1);  // entries older than this are dropped
    common::TimerQueue* timers = nullptr;
  };
  // Called once with the filed result, or with nothing when the deadline came first. Runs on the
  // thread that filed, on the timer queue's task, or in Await itself when the result was there.
  using Done = std::function<void(std::optional<::Target>)>;

  ResultMap() : ResultMap(Options{}) {}
  explicit ResultMap(Options options);  // starts the clean-up timer
  ~ResultMap();                         // pending waits are dropped without a call
  ResultMap(const ResultMap&) = delete;
  ResultMap& operator=(const ResultMap&) = delete;

  // Files t under (gunId, seq), replacing what was there, with Birth = now; wakes the waiter.
  void AddResult(const std::string& gunId, std::int32_t seq, const ::Target& t);
  // Takes the result filed under (gunId, seq) when there is one, else waits for it without
  // holding the caller: done gets the result at its filing, or nothing at deadline. Waits for the
  // same key are served oldest first.
  void Await(const std::string& gunId, std::int32_t seq, common::Clock::TimePoint deadline,
             Done done);

  std::size_t Size() const;
  std::size_t Waiting() const;
  common::TimerQueue& timers() { return *timers_; }

 private:
  struct Waiter {
    std::uint64_t id;
    common::TimerQueue::Id timer;
    Done done;
  };
  void GarbageCollection();
  std::optional<::Target> takeLocked(const std::string& key);
  void expire(const std::string& key, std::uint64_t id);

  const Options options_;
  std::unique_ptr<common::TimerQueue> ownTimers_;
  common::TimerQueue* const timers_;
  mutable std::mutex l_;
  std::multimap<std::string, Waiter> waiters_;  // equal keys in the order they came
  std::uint64_t lastWaiter_ = 0;
  std::map<std::string, result> m_;
  std::unique_ptr<common::Periodic> gc_;  // stopped first, while the map is still there
};

// A result's log form; its age is counted up to now, on the clock its Birth came from.
std::string ResultText(const result& r, common::Clock::TimePoint now);

}  // namespace brevakt::gunlink
