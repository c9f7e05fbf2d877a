#include "gunlink/shot_events.h"

namespace brevakt::gunlink {

void ShotEvents::PushShotEvent(std::shared_ptr<const Msg> msg) {
  std::unique_lock guard(lock_);
  room_.wait(guard, [this] { return queue_.size() < capacity_; });
  queue_.push_back(std::move(msg));
}

bool ShotEvents::PushUntil(std::shared_ptr<const Msg> msg, Clock::time_point deadline) {
  std::unique_lock guard(lock_);
  if (!room_.wait_until(guard, deadline, [this] { return queue_.size() < capacity_; })) {
    return false;
  }
  queue_.push_back(std::move(msg));
  return true;
}

bool ShotEvents::TryPush(std::shared_ptr<const Msg> msg) {
  std::lock_guard guard(lock_);
  if (queue_.size() >= capacity_) return false;
  queue_.push_back(std::move(msg));
  return true;
}

std::shared_ptr<const Msg> ShotEvents::PopShotEvent() {
  std::shared_ptr<const Msg> msg;
  {
    std::lock_guard guard(lock_);
    if (queue_.empty()) return nullptr;
    msg = std::move(queue_.front());
    queue_.pop_front();
  }
  room_.notify_one();
  return msg;
}

std::size_t ShotEvents::Size() const {
  std::lock_guard guard(lock_);
  return queue_.size();
}

}  // namespace brevakt::gunlink
