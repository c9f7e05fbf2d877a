#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "gun.pb.h"

// Pending results: the camera side files the score of each shot under the shot's gun id and seq;
// the worker that holds the shot takes it out and answers the gun.
namespace brevakt::gunlink {

using Clock = std::chrono::steady_clock;

struct result {
  ::Target Target;
  Clock::time_point Birth;
  std::string GunId;
  std::int32_t Seq = 0;
};

// The gun id immediately followed by the decimal seq: g1 with seq 7 gives "g17".
std::string Key(const std::string& gunId, std::int32_t seq);

// AddResult: the camera side. GetResult and Wait: gun-link workers. The clean-up runs on a task of
// its own.
class ResultMap {
 public:
  struct Options {
    Clock::duration gcPeriod = std::chrono::seconds(2);  // clean-up period
    Clock::duration maxAge = std::chrono::seconds(1);    // entries older than this are dropped
  };

  ResultMap() : ResultMap(Options{}) {}
  explicit ResultMap(Options options);  // starts the clean-up task
  ~ResultMap();
  ResultMap(const ResultMap&) = delete;
  ResultMap& operator=(const ResultMap&) = delete;

  // Files t under (gunId, seq), replacing what was there, with Birth = now; wakes the waiter.
  void AddResult(const std::string& gunId, std::int32_t seq, const ::Target& t);
  // Takes the result filed under (gunId, seq), if any; a result is delivered once.
  std::optional<::Target> GetResult(const std::string& gunId, std::int32_t seq);
  // Like GetResult, but waits until a result is filed or timeout passes. Answers at the filing.
  std::optional<::Target> Wait(const std::string& gunId, std::int32_t seq, Clock::duration timeout);

  std::size_t Size() const;

 private:
  void GarbageCollection(std::stop_token stop);
  std::optional<::Target> takeLocked(const std::string& key);

  const Options options_;
  mutable std::mutex l_;
  // Waiters by key: a filing wakes only the worker waiting for that shot.
  std::multimap<std::string, std::condition_variable*> waiters_;
  std::condition_variable_any gcWake_;
  std::map<std::string, result> m_;
  std::jthread gc_;  // last: stopped before the map goes
};

// A result's log form.
std::string ResultText(const result& r);

}  // namespace brevakt::gunlink
