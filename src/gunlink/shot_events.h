#pragma once

#include <chrono>
#include <condition_variable>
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
  using Clock = std::chrono::steady_clock;

  explicit ShotEvents(std::size_t capacity = 10000) : capacity_(capacity) {}

  // Appends msg; waits while the queue is full.
  void PushShotEvent(std::shared_ptr<const Msg> msg);
  // Appends msg, waiting while full at most until deadline. False when it found no room.
  bool PushUntil(std::shared_ptr<const Msg> msg, Clock::time_point deadline);
  // Appends msg when there is room, without waiting. False when the queue is full.
  bool TryPush(std::shared_ptr<const Msg> msg);
  // The oldest message, or null at once when none is queued.
  std::shared_ptr<const Msg> PopShotEvent();

  std::size_t Size() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex lock_;
  std::condition_variable room_;
  std::deque<std::shared_ptr<const Msg>> queue_;
};

}  // namespace brevakt::gunlink
