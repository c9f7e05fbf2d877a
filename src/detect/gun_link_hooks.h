#pragma once

#include "detect/vision.h"
#include "gunlink/target/result_map.h"
#include "gunlink/target/shot_events.h"

namespace brevakt {

// Shot events taken from the gun link's queue: the camera side reads only gun id and seq.
CameraLoop::PopShotEvent popFrom(target::ShotEvents& shots);

// Results filed in the gun link's pending results, where the waiting worker finds them.
HitDispatch::AddResult fileInto(target::ResultMap& results);

}  // namespace brevakt
