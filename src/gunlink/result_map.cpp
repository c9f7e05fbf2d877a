/*
 * Pairs each filed score with the shot waiting for it, whichever comes first. AddResult stores a
 * score and hands it straight on if a waiter is there; Await takes a stored score or leaves a
 * waiter whose timer ends in expire. One mutex guards both maps, and done runs after it is
 * released, so a callback may use the map again.
 */
#include "gunlink/result_map.h"

#include "common/log.h"

namespace brevakt::gunlink {

std::string Key(const std::string& gunId, std::int32_t seq) {
  return gunId + std::to_string(seq);
}

std::string ResultText(const result& r, common::Clock::TimePoint now) {
  // Cut to whole milliseconds: an age of 1.5 ms prints as "Birth:-1ms".
  const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - r.Birth).count();
  return fmt::format("{{Target:{{{}}} Birth:-{}ms GunId:{} Seq:{}}}", r.Target.ShortDebugString(),
                     age, r.GunId, r.Seq);
}

ResultMap::ResultMap(Options options)
    : options_(options),
      ownTimers_(options.timers ? nullptr : std::make_unique<common::TimerQueue>()),
      timers_(options.timers ? options.timers : ownTimers_.get()),
      gc_(std::make_unique<common::Periodic>(*timers_, options.gcPeriod,
                                             [this] { GarbageCollection(); })) {}

ResultMap::~ResultMap() {
  gc_.reset();
  std::multimap<std::string, Waiter> left;
  {
    std::lock_guard guard(l_);
    // Emptied under the lock, so a deadline firing meanwhile finds no waiter in expire and calls
    // nothing.
    left.swap(waiters_);
  }
  // Outside the lock: a deadline running just now takes it.
  for (auto& [key, w] : left) timers_->CancelWait(w.timer);
}

void ResultMap::AddResult(const std::string& gunId, std::int32_t seq, const ::Target& t) {
  const auto key = Key(gunId, seq);
  std::optional<Waiter> waiter;
  std::optional<::Target> taken;
  {
    std::lock_guard guard(l_);
    m_[key] = result{t, timers_->Now(), gunId, seq};
    // One filing serves one waiter; another wait on the same key stays until the next filing or
    // its own deadline. Once the lock is released, no key has both a score and a waiter.
    if (auto it = waiters_.find(key); it != waiters_.end()) {
      waiter = std::move(it->second);
      waiters_.erase(it);
      taken = takeLocked(key);
    }
  }
  if (!waiter) return;
  // Outside the lock, which the deadline's callback takes.
  timers_->Cancel(waiter->timer);
  waiter->done(std::move(taken));
}

// The caller holds l_. A score is handed out once, since taking it erases the entry.
std::optional<::Target> ResultMap::takeLocked(const std::string& key) {
  auto it = m_.find(key);
  if (it == m_.end()) return std::nullopt;
  if (spdlog::should_log(spdlog::level::debug))
    spdlog::debug("result: {}", ResultText(it->second, timers_->Now()));
  auto t = std::move(it->second.Target);
  m_.erase(it);
  return t;
}

void ResultMap::Await(const std::string& gunId, std::int32_t seq, common::Clock::TimePoint deadline,
                      Done done) {
  auto key = Key(gunId, seq);
  std::unique_lock guard(l_);
  if (auto t = takeLocked(key)) {
    guard.unlock();
    done(std::move(t));
    return;
  }
  const auto id = ++lastWaiter_;
  // Scheduled under the lock so that the waiter is in place before its deadline can look for it.
  const auto timer = timers_->ScheduleAt(deadline, [this, key, id] { expire(key, id); });
  waiters_.emplace(std::move(key), Waiter{id, timer, std::move(done)});
}

void ResultMap::expire(const std::string& key, std::uint64_t id) {
  Done done;
  {
    std::lock_guard guard(l_);
    auto [first, last] = waiters_.equal_range(key);
    for (auto it = first; it != last; ++it) {
      // The key alone is not enough: of two waits on "g17" with ids 1 and 2, the deadline of 2
      // must leave 1 in place.
      if (it->second.id == id) {
        done = std::move(it->second.done);
        waiters_.erase(it);
        break;
      }
    }
  }
  // Empty when AddResult took the waiter first. Whoever erases the waiter under the lock calls
  // done, so it cannot run twice.
  if (done) done(std::nullopt);
}

std::size_t ResultMap::Size() const {
  std::lock_guard guard(l_);
  return m_.size();
}

std::size_t ResultMap::Waiting() const {
  std::lock_guard guard(l_);
  return waiters_.size();
}

void ResultMap::GarbageCollection() {
  std::lock_guard guard(l_);
  const auto now = timers_->Now();
  for (auto it = m_.begin(); it != m_.end();) {
    // With the default periods, a score filed 0.9 s before one sweep survives it and goes at the
    // next, about 2.9 s old.
    if (now > it->second.Birth + options_.maxAge) {
      spdlog::debug("result map gc: {}", ResultText(it->second, now));
      it = m_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace brevakt::gunlink
