/*
 * A bounded first-in, first-out hand-over between threads: the size check and the append share one
 * lock, so the queue cannot outgrow capacity_, and a full queue keeps its older messages.
 */
#include "gunlink/shot_events.h"

namespace brevakt::gunlink {

bool ShotEvents::TryPush(std::shared_ptr<const Msg> msg) {
  std::lock_guard guard(lock_);
  if (queue_.size() >= capacity_) return false;
  queue_.push_back(std::move(msg));
  return true;
}

std::shared_ptr<const Msg> ShotEvents::PopShotEvent() {
  std::lock_guard guard(lock_);
  if (queue_.empty()) return nullptr;
  auto msg = std::move(queue_.front());
  queue_.pop_front();
  return msg;
}

std::size_t ShotEvents::Size() const {
  std::lock_guard guard(lock_);
  return queue_.size();
}

}  // namespace brevakt::gunlink
