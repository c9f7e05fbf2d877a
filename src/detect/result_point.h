#pragma once

namespace brevakt::detect {

// The outcome of one scored shot as the shot cache keeps it: score and offsets from the centre.
struct resultPoint {
  float r = 0;
  float x = 0;
  float y = 0;
};

}  // namespace brevakt::detect
