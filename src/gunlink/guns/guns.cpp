/*
 * Keeps a registry of guns by id and decides from their traffic whether each is online.
 * AddIfNotExist finds or makes an entry; the message handlers then count the message on it and
 * open a window, and when that expires onlineCheck compares the counts with the threshold, sets
 * the state and may remove the entry. A separate repeating tick marks a gun offline when its
 * keepalives stop, and a periodic sweep drops guns silent for too long. Timer callbacks hold a
 * shared pointer to their entry, so an entry can outlive its place in the map.
 */
#include "gunlink/guns/guns.h"

#include <limits>
#include <vector>

#include "common/log.h"
#include "gunlink/codec.h"

namespace brevakt::gunlink::guns {

Gun::Gun(std::string id, udpserver::Address addr, common::Clock::Duration window, GunMap* registry)
    : Id(std::move(id)), registry_(registry), addr_(addr), onlineCheckDuration_(window) {}

// Null until weakSelf_ is set, which NewGun and AddIfNotExist do right after construction; the
// timers are not started without it.
std::shared_ptr<Gun> Gun::self() {
  return weakSelf_.lock();
}

// Takes no lock, because it is called both with lock_ held (keepaliveTick) and without it (heard
// in AddIfNotExist).
common::Clock::TimePoint Gun::now() const {
  return registry_ ? registry_->timers_.queue().Now() : common::Clock::System().Now();
}

udpserver::Address Gun::Addr() const {
  std::lock_guard guard(lock_);
  return addr_;
}

void Gun::SetAddr(const udpserver::Address& addr) {
  std::lock_guard guard(lock_);
  addr_ = addr;
}

GunState Gun::State() const {
  std::lock_guard guard(lock_);
  return state_;
}

Gun::Counts Gun::CurrentCounts() const {
  std::lock_guard guard(lock_);
  return counts_;
}

bool Gun::WindowOpen() const {
  std::lock_guard guard(lock_);
  return onlineCheckTimer_.has_value();
}

std::pair<std::int32_t, std::int32_t> Gun::Keepalive() const {
  std::lock_guard guard(lock_);
  return {keepaliveDuration_, keepaliveTimes_};
}

void Gun::IncCount(const Head& head) {
  std::lock_guard guard(lock_);
  if (head.mode() == NORMAL && head.type() == REQUEST) {
    ++counts_.normal;
  } else if (head.mode() == MATCH && head.type() == SHOT) {
    ++counts_.match;
  } else if (head.mode() == LOOKUP && head.type() == ACK) {
    ++counts_.lookup;
  } else {
    // Leaving here skips the unicast count too, so unicast never exceeds the sum of the three mode
    // counts.
    return;
  }
  if (head.pkt() == UNICAST) ++counts_.unicast;
}

void Gun::StartOnlineCheckTimer() {
  if (!registry_) return;
  std::lock_guard guard(lock_);
  if (onlineCheckTimer_) return;
  auto me = self();
  if (!me) return;
  // Scheduled with lock_ held: an expiry on another thread waits until the id is stored, so its
  // reset cannot be overwritten by this assignment.
  onlineCheckTimer_ =
      registry_->timers_.Schedule(onlineCheckDuration_, [me] { me->onlineCheck(); });
}

void Gun::onlineCheck() {
  std::lock_guard guard(lock_);
  // The mode at the end of the window decides which count matters. With a threshold of 2, three
  // shots counted in MATCH are worth nothing if the mode has since become NORMAL: count is 0 and
  // the gun goes offline.
  const MODE running = registry_->mode_.Get();
  const std::int32_t count = running == NORMAL   ? counts_.normal
                             : running == MATCH  ? counts_.match
                             : running == LOOKUP ? counts_.lookup
                                                 : 0;
  const std::int32_t threshold = registry_->options_.onlineThreshold;
  if (count < threshold) {
    spdlog::debug("gun[{}] not reach online threshold {} on {} mode", Id, threshold,
                  gunlink::ModeName(running));
    state_ = Offline;
    // In LOOKUP the entry stays, merely offline. Removal takes the registry's lock while lock_ is
    // held, which is the permitted order, and the callback's own pointer keeps this entry alive
    // until the guard has released its mutex.
    if (running != LOOKUP) registry_->deleteIfSame(*this);
  } else if (counts_.unicast > 0) {
    // Enough messages but no UNICAST among them reaches neither branch, and state_ keeps its
    // earlier value.
    spdlog::debug("gun[{}] reach online threshold {} on {} mode", Id, threshold,
                  gunlink::ModeName(running));
    state_ = Online;
    // The mode is shared by the whole registry, so one gun coming online ends MATCH or LOOKUP for
    // the others as well.
    if (running != NORMAL) registry_->mode_.SetMode(NORMAL);
  }
  counts_ = {};
  onlineCheckTimer_.reset();
}

bool isKeepaliveOn(std::int32_t duration, std::int32_t times) {
  return duration != 0 && times != 0;
}

bool Gun::IsKeepaliveOn() const {
  std::lock_guard guard(lock_);
  return isKeepaliveOn(keepaliveDuration_, keepaliveTimes_);
}

void Gun::SetKeepalive(const Msg& shot) {
  if (!shot.has_params()) return;
  {
    // Released before StartKeepaliveCheckTicker, which locks the same non-recursive mutex.
    std::lock_guard guard(lock_);
    // The floors mean that a shot asking for 0 and 0 gets 5 and 3, so the check always starts.
    keepaliveDuration_ = std::max(shot.params().keepalive_duration(), 5);
    keepaliveTimes_ = std::max(shot.params().keepalive_times(), 3);
    keepaliveLastTS_ = now();
  }
  StartKeepaliveCheckTicker();
}

void Gun::StartKeepaliveCheckTicker() {
  if (!registry_) return;
  std::lock_guard guard(lock_);
  if (!isKeepaliveOn(keepaliveDuration_, keepaliveTimes_)) return;
  auto me = self();
  if (!me) return;
  keepaliveCheckOn_.store(true);
  // Re-arming replaces the running check: a tick of an older generation ends itself.
  if (keepaliveCheckTicker_) registry_->timers_.Cancel(*keepaliveCheckTicker_);
  const auto generation = ++keepaliveGeneration_;
  keepaliveCheckTicker_ =
      registry_->timers_.Schedule(keepaliveDuration_ * registry_->options_.keepaliveUnit,
                                  [me, generation] { me->keepaliveTick(generation); });
}

void Gun::keepaliveTick(std::uint64_t generation) {
  std::lock_guard guard(lock_);
  if (generation != keepaliveGeneration_) return;
  if (!keepaliveCheckOn_.load()) {
    keepaliveCheckTicker_.reset();
    return;
  }
  // Overdue after duration x times periods; computed wide, as both come from the gun.
  const auto unit = registry_->options_.keepaliveUnit;
  const long double overdue = static_cast<long double>(keepaliveDuration_) * keepaliveTimes_ *
                              static_cast<long double>(unit.count());
  const auto since = (now() - keepaliveLastTS_).count();
  // With duration 5, times 3 and a unit of one second, overdue is 15 s. Silence of exactly 15 s
  // still passes; the first tick that sees more sets Offline, and ticking goes on.
  if (static_cast<long double>(since) > overdue) state_ = Offline;
  // Asked again because StopKeepaliveCheckTimer takes no lock and may have run since the first
  // test.
  if (!keepaliveCheckOn_.load()) {
    keepaliveCheckTicker_.reset();
    return;
  }
  keepaliveCheckTicker_ =
      registry_->timers_.Schedule(keepaliveDuration_ * unit, [me = self(), generation] {
        if (me) me->keepaliveTick(generation);
      });
}

void Gun::UpdateKeepaliveTS() {
  std::lock_guard guard(lock_);
  keepaliveLastTS_ = now();
  heard();
}

void Gun::StopKeepaliveCheckTimer() {
  // Must not take lock_: onlineCheck gets here through deleteIfSame with it already held. The
  // pending tick is not cancelled; it finds the flag down and schedules no successor.
  keepaliveCheckOn_.store(false);
}

std::shared_ptr<Gun> NewGun(std::string id, udpserver::Address addr,
                            common::Clock::Duration window) {
  auto gun = std::make_shared<Gun>(std::move(id), addr, window, nullptr);
  gun->weakSelf_ = gun;
  return gun;
}

GunMap::GunMap(gunlink::Mode& mode, Options options)
    : mode_(mode),
      options_(options),
      ownTimers_(options.timers ? nullptr : std::make_unique<TimerQueue>()),
      timers_(options.timers ? *options.timers : *ownTimers_) {
  m_.reserve(32);
  forget_ = std::make_unique<common::Periodic>(timers_.queue(), options_.forgetCheck,
                                               [this] { forgetSilentGuns(); });
}

// Members go in reverse order of declaration: the sweep, the timer scope, the owned queue, and
// only then the entries.
GunMap::~GunMap() = default;

std::shared_ptr<Gun> GunMap::AddIfNotExist(const std::string& id, const udpserver::Address& addr,
                                           std::optional<common::Clock::Duration> window) {
  {
    // Nearly every message comes from a gun already known: the shared lock serves it without
    // waiting for readers. Marking it heard is atomic, and the removal of silent guns takes the
    // exclusive lock, so it still cannot happen in between.
    std::shared_lock guard(l_);
    if (auto it = m_.find(id); it != m_.end()) {
      it->second->heard();
      return it->second;
    }
  }
  std::unique_lock guard(l_);
  // Looked up again, since another thread may have added the id between the two locks.
  if (auto it = m_.find(id); it != m_.end()) {
    it->second->heard();
    return it->second;
  }
  // With the defaults, a window of 1 s or less becomes 40 s, while 2 s is kept.
  const auto w = window && *window > options_.minWindow ? *window : options_.window;
  auto gun = std::make_shared<Gun>(id, addr, w, this);
  gun->weakSelf_ = gun;
  // Without this the last-heard time would be the clock's epoch, and a sweep could drop the new
  // gun at once.
  gun->heard();
  m_.emplace(id, gun);
  return gun;
}

std::shared_ptr<Gun> GunMap::Get(const std::string& id) const {
  std::shared_lock guard(l_);
  auto it = m_.find(id);
  return it == m_.end() ? nullptr : it->second;
}

std::shared_ptr<Gun> GunMap::Delete(const std::string& id) {
  std::shared_ptr<Gun> gun;
  {
    std::unique_lock guard(l_);
    auto it = m_.find(id);
    if (it == m_.end()) return nullptr;
    gun = std::move(it->second);
    m_.erase(it);
  }
  // Done on the pointer moved out of the map, after the registry's lock is released.
  gun->StopKeepaliveCheckTimer();
  return gun;
}

// The online check of an entry already removed (and perhaps replaced under the same id by a
// newer gun) must not remove the newer one.
bool GunMap::deleteIfSame(const Gun& gun) {
  std::shared_ptr<Gun> removed;
  {
    std::unique_lock guard(l_);
    auto it = m_.find(gun.Id);
    if (it == m_.end() || it->second.get() != &gun) return false;
    removed = std::move(it->second);
    m_.erase(it);
  }
  removed->StopKeepaliveCheckTimer();
  return true;
}

void GunMap::forgetSilentGuns() {
  const common::Clock::TimePoint before = timers_.queue().Now() - options_.forgetAfter;
  std::vector<std::shared_ptr<Gun>> silent;
  {
    // Under the registry's lock, where a message that finds an entry marks it heard.
    std::unique_lock guard(l_);
    for (auto it = m_.begin(); it != m_.end();) {
      if (it->second->LastHeard() < before) {
        // Moved out so that logging, and perhaps the last release of a gun, happen without holding
        // up lookups.
        silent.push_back(std::move(it->second));
        it = m_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Whole hours, rounded down: 90 minutes is logged as 1.
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(options_.forgetAfter).count();
  for (const auto& gun : silent) {
    gun->StopKeepaliveCheckTimer();
    spdlog::info("gun[{}] not heard from for {} h, removed", gun->Id, hours);
  }
}

std::size_t GunMap::Size() const {
  std::shared_lock guard(l_);
  return m_.size();
}

}  // namespace brevakt::gunlink::guns
