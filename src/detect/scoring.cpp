#include "detect/scoring.h"

#include <cmath>
#include <string>

namespace brevakt::detect {
namespace {

// n - 1 single-precision steps of 0.1, so 9 gives 0.80000007 exactly as the rings always had.
// q is a count of tenths of a ring, below 10 for any real geometry; a broken calibration file
// (a negative or tiny ring width) must not turn it into a huge or undefined loop count.
float tenths(float q) {
  if (!(q >= 0.0f)) q = 0.0f;
  if (q > 10.0f) q = 10.0f;
  const int n = static_cast<int>(std::trunc(q));
  float t = 0.0f;
  for (int i = 1; i < n; ++i) t += 0.1f;
  return t;
}

}  // namespace

float checkDistance(float x, float y, float centerX, float centerY) {
  const float dx = centerX - x;
  const float dy = centerY - y;
  const double sx = static_cast<double>(dx) * static_cast<double>(dx);
  const double sy = static_cast<double>(dy) * static_cast<double>(dy);
  return static_cast<float>(std::sqrt(sx + sy));
}

float distanceToRifleSocre(float d, float centerPoint, float centerFrame) {
  if (d <= centerPoint) return 10.9f;
  const float e = d - centerFrame;
  const float step = centerFrame / 10.0f;
  float bound = centerPoint;
  for (int k = 10; k >= 1; --k) {
    if (e <= bound) {
      const float q = (bound - e) / step;
      return tenths(q) + static_cast<float>(k);
    }
    bound = bound + centerFrame;
  }
  return kScoreOutside;
}

float distanceToPistolSocre(float d, float centerFrame) {
  const float step = centerFrame / 10.0f;
  for (int r = 10; r >= 1; --r) {
    if (d < centerFrame) {
      const float q = d / step;
      return tenths(q) + static_cast<float>(r);
    }
    d = d - centerFrame;
  }
  return kScoreOutside;
}

float distanceToSocre(float d, const Calibration& calibration) {
  const float frame = calibration.centerFrame.load();
  if (calibration.shotType.load() == "Pistol") return distanceToPistolSocre(d, frame);
  return distanceToRifleSocre(d, calibration.centerPoint.load(), frame);
}

}  // namespace brevakt::detect
