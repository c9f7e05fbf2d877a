/*
 * Turns a camera frame into the target centre and ring scale kept in the shared calibration.
 * createCenterFile is the ordinary way in: it reads a frame, has detectCenter search for the dark
 * mark, and publishes the centre. With precise scoring on, the same frame also goes through
 * calibrateGeometry to settle, which either puts the measured geometry in force or falls back to
 * the previous one. calibrateWithPattern ends in settle too, but needs the face frame that an
 * earlier precise createCenterFile left behind. loadGeometry brings a stored geometry back and
 * compares it with the centre already in the calibration, so that centre must be loaded first.
 */
#include "detect/center.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <vector>

#include "common/files.h"
#include "detect/refine.h"

namespace brevakt::detect {

namespace {
constexpr int kSquare = 400;  // side of the square searched for the aiming mark
}

// Any type other than "Rifle" takes the second branch, an empty string included. A mean radius of
// 122 gives a rifle 2 and 20; 119 gives the others 2 and 32.
RingGeometry ringGeometry(float meanRadius, const std::string& shotType) {
  if (shotType == "Rifle") {
    const float point = meanRadius / 61.0f;
    return {point, 10.0f * point};
  }
  const float point = meanRadius / 59.5f;
  return {point, 16.0f * point};
}

// In units of centerPoint the rifle radii are 1, 11, 21 and so on, and j = 6 gives 61, the mark's
// own edge. The others start at 11.5 and step by 16, so j = 3 gives 59.5, again the mark's edge.
float ringRadius(int j, const RingGeometry& g, bool rifle) {
  const float jf = static_cast<float>(j);
  return rifle ? jf * g.centerFrame + g.centerPoint : jf * g.centerFrame + 11.5f * g.centerPoint;
}

// The calibration, files, shared values and writer are only referred to and must outlive this
// object; the paths are its own.
CenterDetection::CenterDetection(Calibration& calibration, DetectionFiles& files,
                                 shottings::Values& shared, ImageWriter* writer, Paths paths)
    : calibration_(calibration),
      files_(files),
      shared_(shared),
      writer_(writer),
      paths_(std::move(paths)) {}

CenterFound CenterDetection::detectCenter(const cv::Mat& grey) {
  const int w = grey.cols, h = grey.rows;
  // The square is cut from the middle of the frame, and a cv::Rect reaching outside the image
  // would make OpenCV throw.
  if (w < kSquare || h < kSquare) {
    spdlog::error("Frame {} x {} is smaller than the {} x {} centre square: no centre searched", w,
                  h, kSquare, kSquare);
    // x = 0 is the sign for "nothing found" that createCenterFile tests; the ring scale in force
    // is passed back unchanged.
    return {0, 0, calibration_.centerFrame};
  }
  cv::Mat thresholded;
  // Levels up to 38 become black and everything brighter white, which leaves the dark mark as a
  // black disc.
  cv::threshold(grey, thresholded, 38, 255, cv::THRESH_BINARY);

  const int left = w / 2 - kSquare / 2, top = h / 2 - kSquare / 2;
  // A copy, because the square is inverted and drawn on below while the whole thresholded frame is
  // still needed for the ring picture.
  cv::Mat square = thresholded(cv::Rect(left, top, kSquare, kSquare)).clone();
  submit(paths_.workDir / "white.jpg", square);
  cv::bitwise_not(square, square);

  std::vector<cv::Vec3f> circles;
  // Circle centres must lie at least half the frame height apart: 360 px for a 720 px frame, which
  // leaves little room for a second one in the square. The radius limits come from files_.config,
  // which starts as zeros, so the shot file must have been parsed or created before.
  cv::HoughCircles(square, circles, cv::HOUGH_GRADIENT, 1, h / 2, 75, 10,
                   static_cast<int>(files_.config.CenterMin),
                   static_cast<int>(files_.config.CenterMax));

  float sumX = 0, sumY = 0, sumR = 0;
  for (std::size_t i = 0; i < circles.size(); ++i) {
    const auto& c = circles[i];
    spdlog::info("x: {}, y: {}, r: {}", c[0], c[1], c[2]);
    // The search is over, so drawing cannot disturb it. The circles add up: picture i shows
    // circles 0 to i.
    cv::circle(square, cv::Point(static_cast<int>(c[0]), static_cast<int>(c[1])),
               static_cast<int>(c[2]), cv::Scalar(255), 2);
    submit(paths_.workDir / ("inverted_" + std::to_string(i) + ".jpg"), square);
    sumX += c[0];
    sumY += c[1];
    sumR += c[2];
  }

  CenterFound found;
  // Without a circle, found keeps its zeros and the calibration's ring scale is not touched.
  if (!circles.empty()) {
    const auto n = static_cast<float>(circles.size());
    float r = sumR / n;
    // Back from the square to frame coordinates: in a 1280 x 720 frame left is 440 and top 160, so
    // 200, 200 in the square becomes 640, 360.
    found.x = sumX / n + static_cast<float>(left);
    found.y = sumY / n + static_cast<float>(top);
    found.radius = r;
    if (precise_) {
      // The refinement works on the grey frame, not the thresholded one, and takes the averaged
      // circle as its starting point.
      const MarkRefinement refined = refineMark(grey, {{found.x, found.y}, r});
      if (refined.circle) {
        spdlog::debug("Precise centre x: {}, y: {}, r: {} from {} edge points, residual {:.3f} px",
                      refined.circle->centre.x, refined.circle->centre.y, refined.circle->radius,
                      refined.edgePoints, refined.residual);
        found.x = refined.circle->centre.x;
        found.y = refined.circle->centre.y;
        r = refined.circle->radius;
        found.radius = r;
      } else {
        spdlog::info("Precise centre not trusted ({}): the circle transform's centre is used",
                     refined.reason);
      }
    }
    // Read once, so that the scale and the drawn rings follow the same type even if it is changed
    // meanwhile.
    const std::string shotType = calibration_.shotType.load();
    const RingGeometry g = ringGeometry(r, shotType);
    // The ring scale goes into the calibration here already; the centre's position is left to the
    // caller.
    calibration_.centerPoint = g.centerPoint;
    calibration_.centerFrame = g.centerFrame;
    const bool rifle = shotType == "Rifle";
    const cv::Point center(static_cast<int>(found.x), static_cast<int>(found.y));
    for (int j = 0; j < 10; ++j) {
      // Pistol rings 4 to 7 lie outside the mark (j = 4 is at 75.5 centerPoints, the mark's edge
      // at 59.5), where the thresholded face is normally white, so they are drawn black to show.
      const bool black = !rifle && j >= 4 && j <= 7;
      cv::circle(thresholded, center, static_cast<int>(ringRadius(j, g, rifle)),
                 cv::Scalar(black ? 0 : 255), 1);
    }
  }
  submit(paths_.savePath / "outcenter.png", grey);
  submit(paths_.savePath / "out-center0101.png", thresholded);

  // Either the value derived above or, when no mark was found, the one that was in force before.
  found.frame = calibration_.centerFrame;
  spdlog::info("Center x: {}, y: {}, centerPoint: {}, frame: {}", found.x, found.y,
               calibration_.centerPoint.load(), found.frame);
  return found;
}

common::Status CenterDetection::createCenterFile(SharedCapture& capture, int deviceId) {
  // Clears the report of an earlier calibration, so that it cannot be taken for the result of this
  // one.
  report({});
  cv::Mat frame;
  if (!capture.read(frame)) {
    spdlog::info("Device closed: {}", deviceId);
    return {};
  }
  CenterFound found;
  try {
    cv::Mat grey;
    cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    found = detectCenter(grey);
    if (precise_ && found.x != 0) {
      {
        // Frame and centre are stored as a pair under one lock for calibrateWithPattern, and
        // before the geometry is judged: a face refused for too few ring lines can still serve the
        // pattern. The lock ends before the next frame is read.
        std::lock_guard lock(faceMutex_);
        lastFace_ = grey;
        lastFound_ = found;
      }
      // True means settle has already set the centre, its text and the file; going on would
      // overwrite them with the plain centre.
      if (calibrateGeometry(capture, grey, found)) return {};
    }
  } catch (const cv::Exception& e) {
    return common::Fail(e.what());
  }
  calibration_.centerPointX = found.x;
  calibration_.centerPointY = found.y;
  calibration_.centerFrame = found.frame;
  // With no mark found the centre in memory becomes 0, 0, but "o_center.json" is not written and
  // keeps the last good calibration.
  if (found.x != 0) {
    shared_.targetCenter.set(centerText(found.x, found.y));
    // A failed write is printed by the writer; the centre in memory holds for this run.
    static_cast<void>(files_.saveCenterFileJSON());
  } else {
    shared_.targetCenter.set("NaN, NaN");
  }
  return {};
}

namespace {

// Whether a bright spot shows in one frame and not in the other: a shot came between them.
bool spotCameBetween(const cv::Mat& greyBefore, const cv::Mat& greyAfter) {
  // Frames of different size cannot be compared pixel by pixel, and bitwise_xor would throw on
  // them, so they count as changed.
  if (greyBefore.size() != greyAfter.size()) return true;
  cv::Mat a, b, changed;
  cv::threshold(greyBefore, a, 160, 255, cv::THRESH_BINARY);
  cv::threshold(greyAfter, b, 160, 255, cv::THRESH_BINARY);
  cv::bitwise_xor(a, b, changed);
  // A pixel or two at a spot's rim may flicker with the noise; a new hit is a whole disc.
  cv::erode(changed, changed, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3)));
  // The erosion keeps a pixel only if its whole 3 x 3 neighbourhood changed. A lone 5 x 5 block
  // shrinks to 9 pixels and just counts; a 4 x 4 one shrinks to 4 and does not.
  return cv::countNonZero(changed) >= 9;
}

}  // namespace

// The pointer must not be null. The centre and radius are read through it before it is moved into
// the calibration at the end.
void CenterDetection::applyGeometry(std::shared_ptr<const FaceGeometry> geometry) {
  const cv::Point2d c = geometry->centre();
  const RingGeometry g =
      ringGeometry(static_cast<float>(geometry->markRadius), calibration_.shotType.load());
  // The centre must be the geometry's own: scoringPoint leaves hits uncorrected when the two are
  // more than 0.5 px apart.
  calibration_.centerPointX = static_cast<float>(c.x);
  calibration_.centerPointY = static_cast<float>(c.y);
  calibration_.centerPoint = g.centerPoint;
  calibration_.centerFrame = g.centerFrame;
  calibration_.geometry.set(std::move(geometry));
}

bool CenterDetection::calibrateGeometry(SharedCapture& capture, const cv::Mat& grey,
                                        const CenterFound& found) {
  GeometryMeasurement m =
      measureGeometry(grey, {found.x, found.y}, found.radius, calibration_.shotType.load());
  if (m.geometry) {
    // The frame measured on must still be the face as it is: a shot in the meantime may have
    // been taken for a ring line or the mark's edge.
    cv::Mat later, laterGrey;
    // If no second frame can be read, the measurement stands without this comparison.
    if (capture.read(later) && !later.empty()) {
      cv::cvtColor(later, laterGrey, cv::COLOR_BGR2GRAY);
      if (spotCameBetween(grey, laterGrey)) {
        // Dropping only the geometry makes settle refuse it, while m.measured still supplies the
        // figures for the message.
        m.geometry.reset();
        m.reason = "a shot came during the calibration";
      }
    }
  }
  return settle(m);
}

bool CenterDetection::settle(const GeometryMeasurement& m) {
  // Filled in as far as the measurement got, so a refusal can quote its figures too.
  const FaceGeometry& g = m.measured;
  const auto previous = calibration_.geometry.get();
  if (m.geometry) {
    auto geometry = std::make_shared<const FaceGeometry>(*m.geometry);
    applyGeometry(geometry);
    const float x = calibration_.centerPointX, y = calibration_.centerPointY;
    shared_.targetCenter.set(centerText(x, y));
    // Comes after applyGeometry, because the file is written from the values in the calibration.
    static_cast<void>(files_.saveCenterFileJSON());  // a failed write is printed by the writer
    if (auto err =
            common::writeFileAtomically(paths_.workDir / kGeometryFile, encodeGeometry(*geometry));
        !err) {
      // The geometry still holds for this run; only the next start will be without it.
      spdlog::error("Camera geometry not stored: {}", err.error().message);
    }
    const std::string from = g.patternCorners > 0
                                 ? fmt::format("the printed pattern ({} corners)", g.patternCorners)
                                 : fmt::format("{} ring lines ({} points)", g.rings, g.ringPoints);
    spdlog::info(
        "Camera geometry: seen {:.1f} degrees from straight, residual {:.2f} px, {}, lens k1 "
        "{:.4f}, centre {:.2f}, {:.2f}, mark radius {:.2f} px",
        g.angle, g.residual, from, g.k1, x, y, g.markRadius);
    report({true, true, false, g.angle, g.residual, {}});
    return true;
  }
  // Before a fit there is no angle or residual to tell.
  const std::string figures =
      g.edgePoints > 0
          ? fmt::format("; seen {:.1f} degrees, residual {:.2f} px", g.angle, g.residual)
          : std::string();
  spdlog::warn("Camera geometry not trusted ({}{}): {}", m.reason, figures,
               previous ? "the previous geometry stays in force" : "scoring stays straight-on");
  report({true, false, previous != nullptr, g.angle, g.residual, m.reason});
  // Tells createCenterFile to carry on with the plain centre from the circle search.
  if (!previous) return false;
  // Applied again because detectCenter may just have overwritten centerPoint and centerFrame with
  // values from the new picture, which do not belong to the previous geometry.
  applyGeometry(previous);
  shared_.targetCenter.set(centerText(calibration_.centerPointX, calibration_.centerPointY));
  static_cast<void>(files_.saveCenterFileJSON());  // a failed write is printed by the writer
  return true;
}

common::Status CenterDetection::calibrateWithPattern(SharedCapture& capture, int deviceId) {
  report({});
  cv::Mat face;
  CenterFound found;
  {
    // Copied together, so that the centre belongs to the frame. Assigning a cv::Mat shares the
    // pixels, which keeps the lock short.
    std::lock_guard lock(faceMutex_);
    face = lastFace_;
    found = lastFound_;
  }
  GeometryMeasurement m;
  if (!precise_) {
    m.reason = "the printed pattern is used with precise scoring only";
  } else if (face.empty()) {
    m.reason = "calibrate on the bare face first, then hold the printed pattern against it";
  }
  // Refused before a frame is read; settle reports the reason and keeps any earlier geometry.
  if (!m.reason.empty()) {
    settle(m);
    return {};
  }
  cv::Mat frame;
  if (!capture.read(frame)) {
    spdlog::info("Device closed: {}", deviceId);
    return {};
  }
  try {
    cv::Mat grey;
    cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    // Plane and lens are fitted to the pattern's frame but applied to the mark in the stored one,
    // so both must share the same pixel grid.
    if (grey.size() != face.size()) {
      m.reason = "the camera's frame size changed since the calibration on the face";
    } else {
      const std::vector<cv::Point2f> corners = findPattern(grey);
      // Corners from the new frame, the mark's edge from the stored bare face. An empty corner
      // list is refused inside with its own reason.
      m = geometryFromPattern(corners, face, {found.x, found.y}, found.radius);
      // Held by hand: the pattern must have stood still, and no shot come, while it was seen.
      cv::Mat later, laterGrey;
      if (m.geometry && capture.read(later) && !later.empty()) {
        cv::cvtColor(later, laterGrey, cv::COLOR_BGR2GRAY);
        // Each corner may move by at most 0.3 px. A second frame in which the pattern is not found
        // fails this as well.
        if (!patternStill(corners, findPattern(laterGrey), 0.3) ||
            spotCameBetween(grey, laterGrey)) {
          m.geometry.reset();
          m.reason = "the pattern moved or a shot came during the calibration";
        }
      }
    }
  } catch (const cv::Exception& e) {
    return common::Fail(e.what());
  }
  settle(m);
  return {};
}

// Only the geometry is set here; centre and ring scale stay as the calibration has them, and the
// centre must already be there for the comparison.
void CenterDetection::loadGeometry(double width, double height) {
  const auto path = paths_.workDir / kGeometryFile;
  std::ifstream in(path);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  auto g = decodeGeometry(text.str());
  std::string problem;
  // The order matters: g may be dereferenced only once decoding is known to have succeeded.
  if (!g) {
    problem = g.error().message;
  } else if (g->width != static_cast<int>(width) || g->height != static_cast<int>(height)) {
    problem = fmt::format("measured on {} x {} frames, the camera gives {} x {}", g->width,
                          g->height, width, height);
  } else if (!geometryMatches(*g, calibration_.centerPointX, calibration_.centerPointY)) {
    problem = fmt::format("its face centre {:.2f}, {:.2f} is not the calibration's {:.2f}, {:.2f}",
                          g->centre().x, g->centre().y, calibration_.centerPointX.load(),
                          calibration_.centerPointY.load());
  }
  // With precise scoring off the file plays no part, and nothing is said about it.
  if (!problem.empty()) {
    if (precise_) {
      spdlog::warn("Camera geometry {} ignored: {}; scoring stays straight-on", kGeometryFile,
                   problem);
    }
    return;
  }
  if (precise_) {
    spdlog::info("Camera geometry: seen {:.1f} degrees from straight, residual {:.2f} px", g->angle,
                 g->residual);
  }
  // Reached with precise scoring off as well; precise_ decides only about the log lines.
  calibration_.geometry.set(std::make_shared<const FaceGeometry>(std::move(*g)));
}

}  // namespace brevakt::detect
