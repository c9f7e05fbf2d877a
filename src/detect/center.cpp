#include "detect/center.h"

#include <spdlog/spdlog.h>

#include <opencv2/imgproc.hpp>
#include <vector>

#include "detect/refine.h"

namespace brevakt::detect {

namespace {
constexpr int kSquare = 400;  // side of the square searched for the aiming mark
}

RingGeometry ringGeometry(float meanRadius, const std::string& shotType) {
  if (shotType == "Rifle") {
    const float point = meanRadius / 61.0f;
    return {point, 10.0f * point};
  }
  const float point = meanRadius / 59.5f;
  return {point, 16.0f * point};
}

float ringRadius(int j, const RingGeometry& g, bool rifle) {
  const float jf = static_cast<float>(j);
  return rifle ? jf * g.centerFrame + g.centerPoint : jf * g.centerFrame + 11.5f * g.centerPoint;
}

CenterDetection::CenterDetection(Calibration& calibration, DetectionFiles& files,
                                 shottings::Values& shared, ImageWriter* writer, Paths paths)
    : calibration_(calibration),
      files_(files),
      shared_(shared),
      writer_(writer),
      paths_(std::move(paths)) {}

CenterFound CenterDetection::detectCenter(const cv::Mat& grey) {
  const int w = grey.cols, h = grey.rows;
  if (w < kSquare || h < kSquare) {
    spdlog::error("Frame {} x {} is smaller than the {} x {} centre square: no centre searched", w,
                  h, kSquare, kSquare);
    return {0, 0, calibration_.centerFrame};
  }
  cv::Mat thresholded;
  cv::threshold(grey, thresholded, 38, 255, cv::THRESH_BINARY);

  const int left = w / 2 - kSquare / 2, top = h / 2 - kSquare / 2;
  cv::Mat square = thresholded(cv::Rect(left, top, kSquare, kSquare)).clone();
  submit(paths_.workDir / "white.jpg", square);
  cv::bitwise_not(square, square);

  std::vector<cv::Vec3f> circles;
  cv::HoughCircles(square, circles, cv::HOUGH_GRADIENT, 1, h / 2, 75, 10,
                   static_cast<int>(files_.config.CenterMin),
                   static_cast<int>(files_.config.CenterMax));

  float sumX = 0, sumY = 0, sumR = 0;
  for (std::size_t i = 0; i < circles.size(); ++i) {
    const auto& c = circles[i];
    spdlog::info("x: {}, y: {}, r: {}", c[0], c[1], c[2]);
    cv::circle(square, cv::Point(static_cast<int>(c[0]), static_cast<int>(c[1])),
               static_cast<int>(c[2]), cv::Scalar(255), 2);
    submit(paths_.workDir / ("inverted_" + std::to_string(i) + ".jpg"), square);
    sumX += c[0];
    sumY += c[1];
    sumR += c[2];
  }

  CenterFound found;
  if (!circles.empty()) {
    const auto n = static_cast<float>(circles.size());
    float r = sumR / n;
    found.x = sumX / n + static_cast<float>(left);
    found.y = sumY / n + static_cast<float>(top);
    if (precise_) {
      const MarkRefinement refined = refineMark(grey, {{found.x, found.y}, r});
      if (refined.circle) {
        spdlog::debug("Precise centre x: {}, y: {}, r: {} from {} edge points, residual {:.3f} px",
                      refined.circle->centre.x, refined.circle->centre.y, refined.circle->radius,
                      refined.edgePoints, refined.residual);
        found.x = refined.circle->centre.x;
        found.y = refined.circle->centre.y;
        r = refined.circle->radius;
      } else {
        spdlog::info("Precise centre not trusted ({}): the circle transform's centre is used",
                     refined.reason);
      }
    }
    const std::string shotType = calibration_.shotType.load();
    const RingGeometry g = ringGeometry(r, shotType);
    calibration_.centerPoint = g.centerPoint;
    calibration_.centerFrame = g.centerFrame;
    const bool rifle = shotType == "Rifle";
    const cv::Point center(static_cast<int>(found.x), static_cast<int>(found.y));
    for (int j = 0; j < 10; ++j) {
      const bool black = !rifle && j >= 4 && j <= 7;
      cv::circle(thresholded, center, static_cast<int>(ringRadius(j, g, rifle)),
                 cv::Scalar(black ? 0 : 255), 1);
    }
  }
  submit(paths_.savePath / "outcenter.png", grey);
  submit(paths_.savePath / "out-center0101.png", thresholded);

  found.frame = calibration_.centerFrame;
  spdlog::info("Center x: {}, y: {}, centerPoint: {}, frame: {}", found.x, found.y,
               calibration_.centerPoint.load(), found.frame);
  return found;
}

void CenterDetection::createCenterFile(SharedCapture& capture, int deviceId) {
  cv::Mat frame;
  if (!capture.read(frame)) {
    spdlog::info("Device closed: {}", deviceId);
    return;
  }
  cv::Mat grey;
  cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
  const CenterFound found = detectCenter(grey);
  calibration_.centerPointX = found.x;
  calibration_.centerPointY = found.y;
  calibration_.centerFrame = found.frame;
  if (found.x != 0) {
    shared_.targetCenter.set(centerText(found.x, found.y));
    files_.saveCenterFileJSON();
  } else {
    shared_.targetCenter.set("NaN, NaN");
  }
}

}  // namespace brevakt::detect
