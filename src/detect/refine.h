#pragma once

#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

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
  bool tooLarge = false;  // the bright blob there is larger than the largest hit: no spot at all
};

// Refines a hit from the spot centre the transform found: a circle fitted to sub-pixel points of
// the spot's edge on rays from the centre of the bright blob of mask (the thresholded, dilated
// frame) that holds that point. Each edge point is where the grey level crosses the middle between
// the spot and what lies just outside it on the same ray, so a spot lying partly on the dark mark
// keeps its centre. Gives up when the blob touches the frame edge, is larger than maxRadius, is not
// round (two spots run together), or too few rays show a clean edge.
SpotRefinement refineSpot(const cv::Mat& grey, const cv::Mat& mask, cv::Point2f found,
                          int maxRadius);

// A bright blob of the thresholded, dilated frame that can be the spot of one hit.
struct SpotBlob {
  cv::Point2f centre;  // centroid of its pixels (the dilation grows it alike all round)
  float radius = 0;    // of a disc of its area, less the pixel the dilation added
  int area = 0;        // pixels of the mask
};

// The blobs of mask that can each be a single hit: a spot radius within minRadius - 2 and
// maxRadius + 1 (the threshold cuts a blurred spot on the dark mark smaller than it is; 0 is no
// limit, as OpenCV reads it) and never below 3 px, so that noise specks are never hits; round, so
// that arcs, bands and spots run together are not; clear of the frame's border, so that the lit
// box beyond the face's edge is not.
std::vector<SpotBlob> spotBlobs(const cv::Mat& mask, int minRadius, int maxRadius);

// The hit of precise scoring, from what the circle search found (absent when nothing). A found
// circle whose centre lies on a spot is refined as refineSpot does, keeping the circle's centre
// when the refinement cannot be trusted. Otherwise, when the circle search found nothing, or a
// circle on no bright pixel or on a blob larger than the largest hit, the hit is the spot blob
// nearest to (centerX, centerY), the first one on a tie, refined from its centroid (or the
// centroid itself when the refinement is not trusted): the circle search on the mask misses some
// small spots, mostly blurred ones across the mark's rim or on the mark. Absent when there is no
// such blob. radius, when given, receives the spot's radius when the hit comes from a blob (left
// alone otherwise).
std::optional<cv::Point2f> preciseHit(std::optional<cv::Point2f> found, const cv::Mat& grey,
                                      const cv::Mat& mask, int minRadius, int maxRadius,
                                      float centerX, float centerY, float* radius = nullptr);

// The hit that is scored: with precise off exactly what the circle search found, with it on
// preciseHit's answer.
std::optional<cv::Point2f> scoredHit(std::optional<cv::Point2f> found, const cv::Mat& grey,
                                     const cv::Mat& mask, int minRadius, int maxRadius,
                                     float centerX, float centerY, bool precise,
                                     float* radius = nullptr);

// Least-squares (Kasa) circle through the points; absent for fewer than 3 points or collinear ones.
std::optional<Circle> fitCircle(const std::vector<cv::Point2f>& points);

}  // namespace brevakt::detect
