#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "common/timer_queue.h"
#include "gun.pb.h"
#include "gunlink/mode.h"
#include "gunlink/udpserver/address.h"

// The gun registry: the guns that talked to the target, judged online or offline at the end of
// each online-check window and by their keepalives. Lock order: an entry's lock first, then the
// registry's. Registry and entries: the gun-link loop; window expiries and keepalive ticks run on
// the timer queue, whose clock is the only time the registry reads.
namespace brevakt::gunlink::guns {

using common::TimerQueue;

enum GunState : int { Offline = 0, Online = 1 };

struct Options {
  common::Clock::Duration window = std::chrono::seconds(40);  // online-check window
  common::Clock::Duration minWindow =
      std::chrono::seconds(1);  // windows up to this long get `window`
  common::Clock::Duration keepaliveUnit = std::chrono::seconds(1);  // one keepalive_duration step
  std::int32_t onlineThreshold = 2;
  // A gun not heard from for this long leaves the registry, online or not: a target runs for a
  // season, and guns come and go in that time.
  common::Clock::Duration forgetAfter = std::chrono::hours(24);
  common::Clock::Duration forgetCheck =
      std::chrono::hours(1);             // how often silent guns are looked for
  common::TimerQueue* timers = nullptr;  // the registry's own when none is given
};

class GunMap;

class Gun {
 public:
  Gun(std::string id, udpserver::Address addr, common::Clock::Duration window, GunMap* registry);
  Gun(const Gun&) = delete;
  Gun& operator=(const Gun&) = delete;

  const std::string Id;

  udpserver::Address Addr() const;
  void SetAddr(const udpserver::Address& addr);
  GunState State() const;

  // Counts msg by its own head.mode and head.type (REQUEST in NORMAL, SHOT in MATCH, ACK in
  // LOOKUP), and among those the UNICAST ones.
  void IncCount(const Msg& msg) { IncCount(msg.head()); }
  void IncCount(const Head& head);
  // Opens an online-check window unless one is open.
  void StartOnlineCheckTimer();
  // Takes the keepalive settings of an accepted SHOT that carries params and starts the check.
  void SetKeepalive(const Msg& shot);
  // Runs the keepalive check every keepaliveDuration until it is stopped. At most one per entry.
  void StartKeepaliveCheckTicker();
  void UpdateKeepaliveTS();
  bool IsKeepaliveOn() const;
  void StopKeepaliveCheckTimer();

  struct Counts {
    std::int32_t match = 0, normal = 0, lookup = 0, unicast = 0;
  };
  Counts CurrentCounts() const;
  bool WindowOpen() const;
  common::Clock::Duration OnlineCheckDuration() const { return onlineCheckDuration_; }
  bool KeepaliveCheckRunning() const { return keepaliveCheckOn_.load(); }
  std::pair<std::int32_t, std::int32_t> Keepalive() const;  // duration, times
  // When the gun was last served (a message that found or made its entry, or a keepalive).
  common::Clock::TimePoint LastHeard() const {
    return common::Clock::TimePoint(common::Clock::Duration(heard_.load()));
  }

 private:
  friend class GunMap;
  friend std::shared_ptr<Gun> NewGun(std::string, udpserver::Address, common::Clock::Duration);
  void onlineCheck();
  void keepaliveTick(std::uint64_t generation);
  void heard() { heard_.store(now().time_since_epoch().count()); }
  std::shared_ptr<Gun> self();
  // The registry's clock, so that keepalive ages and the ticks judging them agree.
  common::Clock::TimePoint now() const;

  GunMap* const registry_;  // null for an entry outside any registry: no timers then
  mutable std::mutex lock_;
  std::weak_ptr<Gun> weakSelf_;
  udpserver::Address addr_;
  GunState state_ = Offline;
  Counts counts_;
  const common::Clock::Duration onlineCheckDuration_;
  std::optional<TimerQueue::Id> onlineCheckTimer_;
  std::atomic<bool> keepaliveCheckOn_{false};
  std::optional<TimerQueue::Id> keepaliveCheckTicker_;
  std::uint64_t keepaliveGeneration_ = 0;
  std::int32_t keepaliveDuration_ = 0;
  std::int32_t keepaliveTimes_ = 0;
  common::Clock::TimePoint keepaliveLastTS_{};
  std::atomic<common::Clock::Duration::rep> heard_{0};
};

bool isKeepaliveOn(std::int32_t duration, std::int32_t times);

// An entry outside any registry (its windows and keepalive checks never run).
std::shared_ptr<Gun> NewGun(std::string id, udpserver::Address addr,
                            common::Clock::Duration window);

class GunMap {
 public:
  explicit GunMap(gunlink::Mode& mode, Options options = {});
  ~GunMap();  // stops the timers; entries held elsewhere stay valid but are judged no more
  GunMap(const GunMap&) = delete;
  GunMap& operator=(const GunMap&) = delete;

  // The entry for id, unchanged, or a new one with addr and the window (a window up to
  // minWindow, or none, gives the default).
  std::shared_ptr<Gun> AddIfNotExist(const std::string& id, const udpserver::Address& addr,
                                     std::optional<common::Clock::Duration> window = std::nullopt);
  std::shared_ptr<Gun> Get(const std::string& id) const;
  // Removes the entry and stops its keepalive check; null for an unknown id.
  std::shared_ptr<Gun> Delete(const std::string& id);
  std::size_t Size() const;

  const Options& options() const { return options_; }
  gunlink::Mode& runningMode() { return mode_; }

 private:
  friend class Gun;
  bool deleteIfSame(const Gun& gun);
  void forgetSilentGuns();

  gunlink::Mode& mode_;
  const Options options_;
  mutable std::shared_mutex l_;
  std::unordered_map<std::string, std::shared_ptr<Gun>> m_;
  std::unique_ptr<TimerQueue> ownTimers_;
  common::TimerScope timers_;                 // cancelled before the entries go
  std::unique_ptr<common::Periodic> forget_;  // last: stopped before the timers' scope
};

}  // namespace brevakt::gunlink::guns
