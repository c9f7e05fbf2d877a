#pragma once

#include <opencv2/core.hpp>
#include <optional>
#include <string>

// Sub-pixel refinement of what the circle transform found. The transform places centres on a
// half-pixel grid and reads radii slightly small; a tenth of a ring is about 2 px, so scoring to
// the tenth needs the aiming mark and the hit located more finely. Each refinement starts from the
// transform's answer and gives up (with a reason) whenever its own result cannot be trusted, so
// the caller keeps the transform's values.
namespace brevakt::detect {

struct Circle {
  cv::Point2f centre;
  float radius = 0;
};

struct MarkRefinement {
  std::optional<Circle> circle;  // absent: keep the circle transform's values
  std::string reason;            // why it was not trusted, for the log
  int edgePoints = 0;            // edge points kept by the final fit
  double residual = 0;           // RMS distance of those points from the fitted circle, px
};

// Refines the dark aiming mark on a grey frame (8-bit, frame coordinates) from the circle the
// transform found: sub-pixel edge points where the grey level along rays from the centre rises
// most steeply from the mark to the face, then a circle fitted to them with outliers removed.
MarkRefinement refineMark(const cv::Mat& grey, const Circle& found);

struct SpotRefinement {
  std::optional<cv::Point2f> centre;  // absent: keep the circle transform's centre
  std::string reason;
};

// Refines a hit from the spot centre the transform found: a circle fitted to sub-pixel points of
// the spot's edge on rays from the centre of the bright blob of mask (the thresholded, dilated
// frame) that holds that point. Each edge point is where the grey level crosses the middle between
// the spot and what lies just outside it on the same ray, so a spot lying partly on the dark mark
// keeps its centre. Gives up when the blob touches the frame edge, is larger than maxRadius, is not
// round (two spots run together), or too few rays show a clean edge.
SpotRefinement refineSpot(const cv::Mat& grey, const cv::Mat& mask, cv::Point2f found,
                          int maxRadius);

// Least-squares (Kasa) circle through the points; absent for fewer than 3 points or collinear ones.
std::optional<Circle> fitCircle(const std::vector<cv::Point2f>& points);

}  // namespace brevakt::detect
