#include "gunlink/result_map.h"

#include "common/log.h"

namespace brevakt::gunlink {

std::string Key(const std::string& gunId, std::int32_t seq) {
  return gunId + std::to_string(seq);
}

std::string ResultText(const result& r) {
  const auto age =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - r.Birth).count();
  return fmt::format("{{Target:{{{}}} Birth:-{}ms GunId:{} Seq:{}}}", r.Target.ShortDebugString(),
                     age, r.GunId, r.Seq);
}

ResultMap::ResultMap(Options options)
    : options_(options), gc_([this](std::stop_token st) { GarbageCollection(st); }) {}

ResultMap::~ResultMap() {
  gc_.request_stop();
  if (gc_.joinable()) gc_.join();
}

void ResultMap::AddResult(const std::string& gunId, std::int32_t seq, const ::Target& t) {
  const auto key = Key(gunId, seq);
  std::lock_guard guard(l_);
  m_[key] = result{t, Clock::now(), gunId, seq};
  auto [first, last] = waiters_.equal_range(key);
  for (auto it = first; it != last; ++it) it->second->notify_one();
}

std::optional<::Target> ResultMap::takeLocked(const std::string& key) {
  auto it = m_.find(key);
  if (it == m_.end()) return std::nullopt;
  if (spdlog::should_log(spdlog::level::debug)) spdlog::debug("result: {}", ResultText(it->second));
  auto t = std::move(it->second.Target);
  m_.erase(it);
  return t;
}

std::optional<::Target> ResultMap::GetResult(const std::string& gunId, std::int32_t seq) {
  std::lock_guard guard(l_);
  return takeLocked(Key(gunId, seq));
}

std::optional<::Target> ResultMap::Wait(const std::string& gunId, std::int32_t seq,
                                        Clock::duration timeout) {
  const auto key = Key(gunId, seq);
  const auto deadline = Clock::now() + timeout;
  std::unique_lock guard(l_);
  if (auto t = takeLocked(key)) return t;
  std::condition_variable filed;
  const auto me = waiters_.emplace(key, &filed);
  std::optional<::Target> t;
  for (;;) {
    const bool timedOut = filed.wait_until(guard, deadline) == std::cv_status::timeout;
    t = takeLocked(key);
    if (t || timedOut) break;
  }
  waiters_.erase(me);
  return t;
}

std::size_t ResultMap::Size() const {
  std::lock_guard guard(l_);
  return m_.size();
}

void ResultMap::GarbageCollection(std::stop_token stop) {
  std::mutex sleepLock;
  for (;;) {
    {
      std::unique_lock sleep(sleepLock);
      if (gcWake_.wait_for(sleep, stop, options_.gcPeriod, [] { return false; })) return;
      if (stop.stop_requested()) return;
    }
    std::lock_guard guard(l_);
    const auto now = Clock::now();
    for (auto it = m_.begin(); it != m_.end();) {
      if (now > it->second.Birth + options_.maxAge) {
        spdlog::debug("result map gc: {}", ResultText(it->second));
        it = m_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace brevakt::gunlink
