/*
 * Adapts the gun link's shot queue and result map to the callbacks that the camera side takes.
 */
#include "app/gun_link_hooks.h"

namespace brevakt::app {

// The callback keeps only a reference, so shots must outlive it; an empty queue gives nullopt.
detect::CameraLoop::PopShotEvent popFrom(gunlink::ShotEvents& shots) {
  return [&shots]() -> std::optional<detect::ShotEvent> {
    const auto msg = shots.PopShotEvent();
    if (!msg) return std::nullopt;
    return detect::ShotEvent{msg->gun().id(), msg->head().seq()};
  };
}

detect::HitDispatch::AddResult fileInto(gunlink::ResultMap& results) {
  return [&results](const std::string& gunId, std::int32_t seq, float result, float x, float y) {
    ::Target t;
    t.set_result(result);
    t.set_x(x);
    t.set_y(y);
    results.AddResult(gunId, seq, t);
  };
}

}  // namespace brevakt::app
