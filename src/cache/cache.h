#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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
// different threads.
namespace brevakt::cache {

// Nanoseconds since the Unix epoch on the wall clock; tests inject their own clock.
using Clock = std::function<std::int64_t()>;

inline std::int64_t wallNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

template <class V>
class Cache {
 public:
  using Duration = std::chrono::nanoseconds;

  // defaultExpiry is the lifetime Set uses when given 0; 0 means no default lifetime. A
  // cleanUpInterval above 0 starts the cleaner on timers, whose first pass runs one interval from
  // now.
  Cache(Duration defaultExpiry, Duration cleanUpInterval, common::TimerQueue& timers,
        Clock now = wallNow)
      : defaultExpiry_(defaultExpiry == Duration::zero() ? Duration(-1) : defaultExpiry),
        now_(std::move(now)) {
    if (cleanUpInterval > Duration::zero()) {
      cleaner_ = std::make_unique<common::Periodic>(
          timers, std::chrono::duration_cast<common::Clock::Duration>(cleanUpInterval),
          [this] { purge(); });
    }
  }
  // The same with a timer queue of the cache's own when there is a cleaner.
  Cache(Duration defaultExpiry, Duration cleanUpInterval, Clock now = wallNow)
      : defaultExpiry_(defaultExpiry == Duration::zero() ? Duration(-1) : defaultExpiry),
        now_(std::move(now)) {
    if (cleanUpInterval > Duration::zero()) {
      ownTimers_ = std::make_unique<common::TimerQueue>();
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
    const std::int64_t expireAt = expiry > Duration::zero() ? now_() + expiry.count() : 0;
    std::unique_lock guard(lock_);
    store_.insert_or_assign(key, Data{std::move(value), expireAt});
  }

  // The value under key while it has not expired; an entry expiring at this very instant is
  // still found. Removes nothing.
  std::optional<V> Get(const std::string& key) const {
    const std::int64_t now = now_();
    std::shared_lock guard(lock_);
    const auto it = store_.find(key);
    if (it == store_.end() || expired(it->second, now)) return std::nullopt;
    return it->second.value;
  }

  // One clean-up pass: removes every expired entry.
  void purge() {
    const std::int64_t now = now_();
    std::unique_lock guard(lock_);
    std::erase_if(store_, [now](const auto& kv) { return expired(kv.second, now); });
  }

  // Entries held, expired ones included until a pass removes them.
  std::size_t size() const {
    std::shared_lock guard(lock_);
    return store_.size();
  }

 private:
  struct Data {
    V value;
    std::int64_t expireAt;  // ns since the epoch; 0 never expires
  };

  static bool expired(const Data& d, std::int64_t now) {
    return d.expireAt != 0 && d.expireAt < now;
  }

  const Duration defaultExpiry_;
  const Clock now_;
  mutable std::shared_mutex lock_;
  std::unordered_map<std::string, Data> store_;
  std::unique_ptr<common::TimerQueue> ownTimers_;
  std::unique_ptr<common::Periodic> cleaner_;  // last: ends before the store it cleans
};

}  // namespace brevakt::cache
