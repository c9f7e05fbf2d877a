#include "detect/scoring.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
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

namespace {

// Orders the scores by ring: 11 for the 10.9 zone, the ring value otherwise, 0 outside ring 1.
int rankOf(float d, float centerPoint, float centerFrame, bool pistol) {
  const float s = pistol ? distanceToPistolSocre(d, centerFrame)
                         : distanceToRifleSocre(d, centerPoint, centerFrame);
  if (s >= 11.0f) return 0;
  return !pistol && s >= 10.9f ? 11 : static_cast<int>(s);
}

}  // namespace

std::vector<float> ringEdges(float centerPoint, float centerFrame, const std::string& shotType) {
  if (!(centerFrame > 0) || !std::isfinite(centerFrame)) return {};
  const bool pistol = shotType == "Pistol";
  if (!pistol && !std::isfinite(centerPoint)) return {};
  // The rank falls with the distance, and non-negative floats are ordered as their bit patterns,
  // so a bisection over the patterns finds the last float of each rank. Rounding moves edges off
  // the described ones by a few float steps (the 10.9 zone reaches a little beyond centerPoint).
  const auto rankAt = [&](std::uint32_t bits) {
    return rankOf(std::bit_cast<float>(bits), centerPoint, centerFrame, pistol);
  };
  const std::uint32_t infinity = std::bit_cast<std::uint32_t>(
      std::numeric_limits<float>::infinity());  // scores 500 under both rules
  std::vector<float> edges;
  for (int rank = pistol ? 10 : 11; rank >= 1; --rank) {
    std::uint32_t lo = 0, hi = infinity;
    if (rankAt(lo) < rank) {  // a broken geometry without this ring
      edges.push_back(0.0f);
      continue;
    }
    while (hi - lo > 1) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      (rankAt(mid) >= rank ? lo : hi) = mid;
    }
    edges.push_back(std::bit_cast<float>(lo));
  }
  return edges;
}

}  // namespace brevakt::detect
