#pragma once

#include "detect/vision.h"
#include "gunlink/result_map.h"
#include "gunlink/shot_events.h"

// Where the camera side meets the gun link: the program wires them together here, so that
// neither library knows the other.
namespace brevakt::app {

// Shot events taken from the gun link's queue: the camera side reads only gun id and seq.
detect::CameraLoop::PopShotEvent popFrom(gunlink::ShotEvents& shots);

// Results filed in the gun link's pending results, where the waiting shot finds them.
detect::HitDispatch::AddResult fileInto(gunlink::ResultMap& results);

}  // namespace brevakt::app
