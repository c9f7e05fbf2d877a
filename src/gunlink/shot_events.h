#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "gun.pb.h"

// The shot-event queue: the gun link puts each SHOT it serves into it; the camera loop takes them
// one by one (one consumer).
namespace brevakt::gunlink {

class ShotEvents {
 public:
  explicit ShotEvents(std::size_t capacity = 10000) : capacity_(capacity) {}

  // Appends msg when there is room, without waiting (the gun link's loop never waits). False
  // when the queue is full.
  bool TryPush(std::shared_ptr<const Msg> msg);
  // The oldest message, or null at once when none is queued.
  std::shared_ptr<const Msg> PopShotEvent();

  std::size_t Size() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex lock_;
  std::deque<std::shared_ptr<const Msg>> queue_;
};

}  // namespace brevakt::gunlink
