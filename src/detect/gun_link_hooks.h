#pragma once

#include "detect/vision.h"
#include "gunlink/result_map.h"
#include "gunlink/shot_events.h"

namespace brevakt::detect {

// Shot events taken from the gun link's queue: the camera side reads only gun id and seq.
CameraLoop::PopShotEvent popFrom(gunlink::ShotEvents& shots);

// Results filed in the gun link's pending results, where the waiting worker finds them.
HitDispatch::AddResult fileInto(gunlink::ResultMap& results);

}  // namespace brevakt::detect
