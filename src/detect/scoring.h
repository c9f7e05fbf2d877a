#pragma once

#include <string>
#include <vector>

#include "detect/calibration.h"

// Ring scores with tenths. Every step is single-precision arithmetic in the order written, so that
// a distance scores the same on every board and in every release; do not simplify the expressions.
namespace brevakt::detect {

inline constexpr float kScoreOutside = 500.0f;  // the hit lies outside ring 1
inline constexpr float kScoreNoHit = 1000.0f;   // no hit was found (also x and y)

// Euclidean distance of (x, y) from (centerX, centerY): differences in single precision, squares,
// sum and root in double precision, rounded to single precision.
float checkDistance(float x, float y, float centerX, float centerY);

// The score of a hit at distance d from the centre: pistol rules when the shot type is exactly
// "Pistol", rifle rules otherwise.
float distanceToSocre(float d, const Calibration& calibration);

// Rifle: 10.9 within centerPoint, then rings of width centerFrame, tenths counted from each ring's
// outer edge inwards; 500 beyond ring 1.
float distanceToRifleSocre(float d, float centerPoint, float centerFrame);

// Pistol: rings of width centerFrame from the centre, tenths counted from each ring's inner edge
// outwards; 500 beyond ring 1.
float distanceToPistolSocre(float d, float centerFrame);

// The distances at which the score changes, from the centre outwards: rifle, the edge of the 10.9
// zone and then the outer edge of rings 10 to 1 (11 edges); pistol, the outer edge of rings 10 to 1
// (10 edges). Each is the largest distance that still scores the inner side, found with the rules
// themselves, so that a ring drawn there lies exactly where the score changes. Empty for a ring
// width that is not a positive number.
std::vector<float> ringEdges(float centerPoint, float centerFrame, const std::string& shotType);

}  // namespace brevakt::detect
