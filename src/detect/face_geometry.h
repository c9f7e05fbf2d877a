#pragma once

#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

// How the camera sees the target face. A camera mounted a few degrees off the face's axis sees
// the rings as ellipses, larger on the near side than on the far one, and a wide lens bends the
// outer rings inwards; a distance measured in the picture is then off by more than a tenth of a
// ring. The aiming mark's edge and the ring lines are concentric circles on the face, so their
// pictures fix the face's plane (a homography), the picture of its centre, its scale and the
// lens's radial distortion; a hit is then scored by its distance on the face.
namespace brevakt::detect {

inline constexpr const char* kGeometryFile = "o_geometry.json";

// Face coordinates are pixels of a straight-on view at the face centre's distance: the origin at
// the face centre, x to the right and y downwards as the picture shows them, scaled so that the
// least foreshortened direction at the centre keeps its picture scale.
struct FaceGeometry {
  cv::Matx33d homography = cv::Matx33d::eye();  // face -> undistorted picture
  // Radial distortion about the frame's middle: a point at distance r from it in an undistorted
  // picture is seen at r (1 + k1 (r / distortionRadius)^2); negative for a barrel lens.
  double k1 = 0;
  double distortionRadius = 640;
  double markRadius = 0;   // radius of the aiming mark on the face, straight-on px
  double residual = 0;     // RMS distance of the fitted points from their circles, px
  int edgePoints = 0;      // points of the mark's edge in the fit
  int ringPoints = 0;      // points of ring lines in the fit
  int rings = 0;           // ring lines found
  int patternCorners = 0;  // corners of the printed pattern in the fit, when measured on it
  double angle = 0;        // degrees between the face's normal and the camera's view of its centre
  int width = 0, height = 0;  // frame size measured on

  cv::Point2d principal() const { return {(width - 1) / 2.0, (height - 1) / 2.0}; }
  cv::Point2d distort(cv::Point2d undistorted) const;
  cv::Point2d undistort(cv::Point2d seen) const;
  // A point of the picture on the face, and back.
  cv::Point2d toFace(cv::Point2d seen) const;
  cv::Point2d toImage(cv::Point2d face) const;
  // The picture of the face centre.
  cv::Point2d centre() const { return toImage({0, 0}); }
};

// Trust limits of a measured geometry.
inline constexpr double kMaxGeometryResidual = 0.6;  // px
inline constexpr int kMinGeometryRings = 2;          // ring lines beside the mark's edge
inline constexpr int kMinGeometryRingPoints = 200;

struct GeometryMeasurement {
  std::optional<FaceGeometry> geometry;  // absent: not trusted
  std::string reason;                    // why not, for the operator and the log
  FaceGeometry measured;                 // what was measured, also when not trusted
};

// Measures the geometry on an 8-bit grey frame from the aiming mark that the centre detection
// found (centre and radius in picture pixels). shotType gives the rings' spacing ("Pistol", or
// the rifle layout otherwise).
GeometryMeasurement measureGeometry(const cv::Mat& grey, cv::Point2f markCentre, float markRadius,
                                    const std::string& shotType);

// The printed calibration pattern, for faces that show too few ring lines: a chessboard of 10 x 7
// squares (docs/calibration-pattern.svg) found by its 9 x 6 inner corners. Its size does not
// matter, only that it is flat and square and all of it in view.
inline constexpr int kPatternCornersAcross = 9;
inline constexpr int kPatternCornersDown = 6;
inline constexpr double kMaxPatternResidual = 0.5;  // px

// The inner corners of the printed pattern in an 8-bit grey frame, to a fraction of a pixel, row
// by row from one end; empty when the whole pattern is not in view.
std::vector<cv::Point2f> findPattern(const cv::Mat& grey);

// Whether the pattern's corners in two frames lie within tolerance px of each other (the two
// frames may number them from opposite ends).
bool patternStill(const std::vector<cv::Point2f>& a, const std::vector<cv::Point2f>& b,
                  double tolerance);

// Measures the geometry from the corners of the printed pattern held flat against the face (the
// face's plane and the lens) and a frame of the bare face, on which the aiming mark is found near
// markCentre with radius markRadius (picture px) and measured on that plane.
GeometryMeasurement geometryFromPattern(const std::vector<cv::Point2f>& corners,
                                        const cv::Mat& faceGrey, cv::Point2f markCentre,
                                        float markRadius);

// The stored form, a JSON object, and back; decoding checks every value.
std::string encodeGeometry(const FaceGeometry& g);
common::Result<FaceGeometry> decodeGeometry(std::string_view text);

// Whether g belongs to the calibration whose centre is (centerX, centerY): its face centre is
// seen there. A later calibration without precise scoring moves the centre, and the geometry
// measured before it no longer describes the face then.
bool geometryMatches(const FaceGeometry& g, float centerX, float centerY);

// The point precise scoring measures a hit from: with a geometry g that matches the centre, the
// centre plus the hit's offset on the face in straight-on pixels, so that its distance from the
// centre is the distance on the face; otherwise (g null) the hit itself.
cv::Point2f scoringPoint(const FaceGeometry* g, cv::Point2f hit, float centerX, float centerY);

// The geometry in force, shared by the calibration (any thread) and the scoring (camera loop).
class GeometryHolder {
 public:
  std::shared_ptr<const FaceGeometry> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(std::shared_ptr<const FaceGeometry> g) {
    std::lock_guard lock(mutex_);
    value_ = std::move(g);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const FaceGeometry> value_;
};

}  // namespace brevakt::detect
