#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/timer_queue.h"

// An in-memory key/value store whose entries expire, with an optional cleaner that removes
// expired entries at a fixed interval on a timer queue. Set, Get and the cleaner may run on
// different threads. Lifetimes are measured on the steady clock: setting the wall clock neither
// keeps an entry alive nor drops it early.
namespace brevakt::cache {

template <class V>
class Cache {
 public:
  using Duration = std::chrono::nanoseconds;

  // defaultExpiry is the lifetime Set uses when given 0; 0 means no default lifetime. A
  // cleanUpInterval above 0 starts the cleaner on timers, whose first pass runs one interval from
  // now. Lifetimes run on the timer queue's clock.
  Cache(Duration defaultExpiry, Duration cleanUpInterval, common::TimerQueue& timers)
      : defaultExpiry_(defaultExpiry == Duration::zero() ? Duration(-1) : defaultExpiry),
        clock_(timers.clock()) {
    if (cleanUpInterval > Duration::zero()) {
      cleaner_ = std::make_unique<common::Periodic>(
          timers, std::chrono::duration_cast<common::Clock::Duration>(cleanUpInterval),
          [this] { purge(); });
    }
  }
  // The same with a timer queue of the cache's own on clock when there is a cleaner.
  Cache(Duration defaultExpiry, Duration cleanUpInterval,
        common::Clock& clock = common::Clock::System())
      : defaultExpiry_(defaultExpiry == Duration::zero() ? Duration(-1) : defaultExpiry),
        clock_(clock) {
    if (cleanUpInterval > Duration::zero()) {
      ownTimers_ = std::make_unique<common::TimerQueue>(clock);
      cleaner_ = std::make_unique<common::Periodic>(
          *ownTimers_, std::chrono::duration_cast<common::Clock::Duration>(cleanUpInterval),
          [this] { purge(); });
    }
  }

  // Stops the cleaner and waits until a pass running just now has ended.
  ~Cache() { cleaner_.reset(); }

  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Stores value under key, replacing any entry there. expiry 0 means the default lifetime; a
  // positive lifetime expires the entry that long from now; otherwise it never expires.
  void Set(const std::string& key, V value, Duration expiry) {
    if (expiry == Duration::zero()) expiry = defaultExpiry_;
    const TimePoint expireAt =
        expiry > Duration::zero()
            ? clock_.Now() + std::chrono::duration_cast<common::Clock::Duration>(expiry)
            : kNever;
    std::unique_lock guard(lock_);
    store_.insert_or_assign(key, Data{std::move(value), expireAt});
  }

  // The value under key while it has not expired; an entry expiring at this very instant is
  // still found. Removes nothing.
  std::optional<V> Get(const std::string& key) const {
    const TimePoint now = clock_.Now();
    std::shared_lock guard(lock_);
    const auto it = store_.find(key);
    if (it == store_.end() || expired(it->second, now)) return std::nullopt;
    return it->second.value;
  }

  // One clean-up pass: removes every expired entry.
  void purge() {
    const TimePoint now = clock_.Now();
    std::unique_lock guard(lock_);
    std::erase_if(store_, [now](const auto& kv) { return expired(kv.second, now); });
  }

  // Entries held, expired ones included until a pass removes them.
  std::size_t size() const {
    std::shared_lock guard(lock_);
    return store_.size();
  }

 private:
  using TimePoint = common::Clock::TimePoint;
  static constexpr TimePoint kNever = TimePoint::max();

  struct Data {
    V value;
    TimePoint expireAt;  // kNever: never expires
  };

  static bool expired(const Data& d, TimePoint now) { return d.expireAt < now; }

  const Duration defaultExpiry_;
  common::Clock& clock_;
  mutable std::shared_mutex lock_;
  std::unordered_map<std::string, Data> store_;
  std::unique_ptr<common::TimerQueue> ownTimers_;
  std::unique_ptr<common::Periodic> cleaner_;  // last: ends before the store it cleans
};

}  // namespace brevakt::cache
