#pragma once

#include <atomic>

#include "common/atomic_string.h"
#include "detect/face_geometry.h"

namespace brevakt::detect {

// The target geometry found by the calibration, in image pixels (x to the right, y downwards).
// Written by the centre detection and the centre file reader, read by the scoring from the camera
// loop. Each value is read and written whole; no lock spans several of them, so a score computed
// during a calibration may combine old and new values.
struct Calibration {
  std::atomic<float> centerPointX{0.0f};
  std::atomic<float> centerPointY{0.0f};
  std::atomic<float> centerPoint{1.4f};    // rifle: radius of the 10.9 zone, inner edge of ring 10
  std::atomic<float> centerFrame{14.0f};   // width of one ring
  common::AtomicString shotType{"Rifle"};  // exactly "Pistol" selects the pistol rules
  // Precise scoring: how the camera sees the face, when a calibration measured one it trusts.
  GeometryHolder geometry;
};

}  // namespace brevakt::detect
