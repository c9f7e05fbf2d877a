#include "synth/target_render.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "common/json_writer.h"
#include "detect/center.h"
#include "detect/scoring.h"

namespace brevakt::synth {

namespace {

// The area of the disc of radius r centred at the origin within the box [a, b] x [c, d]. Along x
// the disc's chord is [-s(t), s(t)] with s(t) = sqrt(r^2 - t^2); its overlap with [c, d] is one of
// a few closed forms between the breakpoints where s meets c, d or 0, each integrated exactly.
double discBoxArea(double r, double a, double b, double c, double d) {
  a = std::max(a, -r);
  b = std::min(b, r);
  if (a >= b || c >= d) return 0;
  const auto s = [r](double t) { return std::sqrt(std::max(0.0, r * r - t * t)); };
  // Integral of s from 0 to t.
  const auto S = [r, &s](double t) {
    return 0.5 * (t * s(t) + r * r * std::asin(std::clamp(t / r, -1.0, 1.0)));
  };
  std::vector<double> cuts{a, b};
  for (const double level : {c, d}) {
    if (std::fabs(level) < r) {
      const double t = std::sqrt(r * r - level * level);
      for (const double u : {-t, t}) {
        if (u > a && u < b) cuts.push_back(u);
      }
    }
  }
  std::sort(cuts.begin(), cuts.end());
  double area = 0;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    const double t0 = cuts[i], t1 = cuts[i + 1];
    if (t1 <= t0) continue;
    const double sm = s(0.5 * (t0 + t1));
    const bool topIsD = d < sm;
    const bool bottomIsC = c > -sm;
    if (std::min(d, sm) <= std::max(c, -sm)) continue;  // no overlap on this stretch
    const double integralS = S(t1) - S(t0), w = t1 - t0;
    const double top = topIsD ? d * w : integralS;
    const double bottom = bottomIsC ? c * w : -integralS;
    area += top - bottom;
  }
  return area;
}

// A filled disc blended by the exact share of each pixel it covers (pixel x spans x - 0.5 to
// x + 0.5), so that its area and centroid are those of the stated disc at any radius. OpenCV's
// anti-aliased filled circle is about 0.58 px larger than asked, which would make the ground truth
// disagree with the picture by more than the precision being measured.
void fillDisc(cv::Mat& grey, float cx, float cy, float r, int value) {
  const int x0 = std::max(0, static_cast<int>(std::floor(cx - r - 1)));
  const int x1 = std::min(grey.cols - 1, static_cast<int>(std::ceil(cx + r + 1)));
  const int y0 = std::max(0, static_cast<int>(std::floor(cy - r - 1)));
  const int y1 = std::min(grey.rows - 1, static_cast<int>(std::ceil(cy + r + 1)));
  const double rr = r;
  for (int y = y0; y <= y1; ++y) {
    auto* row = grey.ptr<std::uint8_t>(y);
    for (int x = x0; x <= x1; ++x) {
      const double dx = x - static_cast<double>(cx), dy = y - static_cast<double>(cy);
      const double d = std::hypot(dx, dy);
      double cover;
      if (d <= rr - 0.75) {
        cover = 1;  // the pixel's farthest corner is within the disc
      } else if (d >= rr + 0.75) {
        cover = 0;
      } else {
        cover = discBoxArea(rr, dx - 0.5, dx + 0.5, dy - 0.5, dy + 0.5);
      }
      if (cover <= 0) continue;
      row[x] = cv::saturate_cast<std::uint8_t>(cover * value + (1 - cover) * row[x]);
    }
  }
}

}  // namespace

namespace {

constexpr int kPatternSquaresAcross = 10, kPatternSquaresDown = 7;

// The sheet's squares in board units (squares, the sheet's top left corner at -1, -1), each
// pixel blended by the share of it that falls in a black square: 16 x 16 samples per pixel.
void drawPattern(cv::Mat& grey, const Scene& s) {
  const double a = s.patternTurn * CV_PI / 180, ca = std::cos(a), sa = std::sin(a);
  const double sq = s.patternSquare;
  const double halfW = (kPatternSquaresAcross / 2.0 + 1) * sq,
               halfH = (kPatternSquaresDown / 2.0 + 1) * sq;
  const double reach = std::hypot(halfW, halfH) + 2;
  const int x0 = std::max(0, static_cast<int>(s.centerX - reach));
  const int x1 = std::min(grey.cols - 1, static_cast<int>(s.centerX + reach));
  const int y0 = std::max(0, static_cast<int>(s.centerY - reach));
  const int y1 = std::min(grey.rows - 1, static_cast<int>(s.centerY + reach));
  constexpr int kSub = 16;
  for (int y = y0; y <= y1; ++y) {
    auto* row = grey.ptr<std::uint8_t>(y);
    for (int x = x0; x <= x1; ++x) {
      // Which cell of the sheet a point lies in (-1: off the sheet, -2: the white border).
      const auto cell = [&](double dx, double dy) {
        const double u = (ca * dx + sa * dy) / sq, v = (-sa * dx + ca * dy) / sq;
        if (std::fabs(u) > kPatternSquaresAcross / 2.0 + 1 ||
            std::fabs(v) > kPatternSquaresDown / 2.0 + 1) {
          return -1;
        }
        const double bu = u + kPatternSquaresAcross / 2.0, bv = v + kPatternSquaresDown / 2.0;
        if (bu < 0 || bv < 0 || bu >= kPatternSquaresAcross || bv >= kPatternSquaresDown) return -2;
        return static_cast<int>(std::floor(bv)) * kPatternSquaresAcross +
               static_cast<int>(std::floor(bu));
      };
      const double cx = x - s.centerX, cy = y - s.centerY;
      const int c00 = cell(cx - 0.5, cy - 0.5);
      // A pixel whose corners lie in one cell lies wholly in it (both are convex).
      if (c00 == cell(cx + 0.5, cy - 0.5) && c00 == cell(cx - 0.5, cy + 0.5) &&
          c00 == cell(cx + 0.5, cy + 0.5)) {
        if (c00 == -1) continue;
        const bool dark =
            c00 >= 0 && (c00 / kPatternSquaresAcross + c00 % kPatternSquaresAcross) % 2 == 0;
        row[x] = static_cast<std::uint8_t>(dark ? s.patternBlack : s.patternWhite);
        continue;
      }
      int onSheet = 0, black = 0;
      for (int j = 0; j < kSub; ++j) {
        for (int i = 0; i < kSub; ++i) {
          const double dx = x - 0.5 + (i + 0.5) / kSub - s.centerX;
          const double dy = y - 0.5 + (j + 0.5) / kSub - s.centerY;
          // On the sheet: turned back by the pattern's turn, in squares from the board's middle.
          const double u = (ca * dx + sa * dy) / sq, v = (-sa * dx + ca * dy) / sq;
          if (std::fabs(u) > kPatternSquaresAcross / 2.0 + 1 ||
              std::fabs(v) > kPatternSquaresDown / 2.0 + 1) {
            continue;
          }
          ++onSheet;
          const double bu = u + kPatternSquaresAcross / 2.0, bv = v + kPatternSquaresDown / 2.0;
          if (bu < 0 || bv < 0 || bu >= kPatternSquaresAcross || bv >= kPatternSquaresDown)
            continue;
          black += (static_cast<int>(std::floor(bu)) + static_cast<int>(std::floor(bv))) % 2 == 0;
        }
      }
      if (onSheet == 0) continue;
      const double total = kSub * kSub;
      const double value = (black * s.patternBlack + (onSheet - black) * s.patternWhite +
                            (total - onSheet) * row[x]) /
                           total;
      row[x] = cv::saturate_cast<std::uint8_t>(value);
    }
  }
}

// The face with its mark, ring lines, hits and specks, straight on, before the camera's own
// faults (blur, brightness, noise) and the lit box beyond the face's edges.
cv::Mat drawFace(const Scene& s) {
  cv::Mat grey(s.height, s.width, CV_8UC1, cv::Scalar(s.face));
  // Sub-pixel drawing: 4 fractional bits.
  constexpr int kShift = 4;
  const auto pt = [](float x, float y) {
    return cv::Point(static_cast<int>(std::lround(x * 16)), static_cast<int>(std::lround(y * 16)));
  };
  const auto len = [](float r) { return static_cast<int>(std::lround(r * 16)); };

  const bool rifle = s.shotType == "Rifle";
  const brevakt::detect::RingGeometry g = brevakt::detect::ringGeometry(s.markRadius, s.shotType);
  // Lines on the face are printed before the mark, lines on the mark after it. A ring whose
  // radius is the mark's (rifle ring 4) has no line of its own: a ring's diameter is measured to
  // the outside of its line, and that ring's outside is where the black ends. A line printed across
  // the rim would darken the face beyond the stated radius and make the picture's mark about 0.2 px
  // larger than the ground truth says; rimLine draws it anyway, for tests of faces printed so.
  for (const bool onMark : {false, true}) {
    if (onMark) fillDisc(grey, s.centerX, s.centerY, s.markRadius, s.mark);
    for (int j = 0; j <= 10; ++j) {
      const float r = rifle ? static_cast<float>(j) * g.centerFrame + g.centerPoint
                            : static_cast<float>(j) * g.centerFrame;
      if (r <= 0 || (r < s.markRadius - 2) != onMark) continue;
      if (std::fabs(r - s.markRadius) < 1 && !s.rimLine) continue;
      const int value = onMark ? s.markRingLine : s.ringLine;
      cv::circle(grey, pt(s.centerX, s.centerY), len(r), cv::Scalar(value), 1, cv::LINE_AA, kShift);
    }
  }
  for (const Hit& h : s.hits) fillDisc(grey, h.x, h.y, h.radius, s.spot);
  for (const Hit& h : s.specks) fillDisc(grey, h.x, h.y, h.radius, s.spot);
  if (s.patternSquare > 0) drawPattern(grey, s);
  return grey;
}

// The face as the camera at an angle and through its lens sees it: drawn straight on with a margin
// wide enough for every point the frame shows, then each frame pixel looked up on the face.
cv::Mat drawThroughCamera(const Scene& s) {
  constexpr int kMargin = 480;
  Scene straight = s;
  straight.cameraAngle = 0;
  straight.lensShrink = 0;
  straight.width = s.width + 2 * kMargin;
  straight.height = s.height + 2 * kMargin;
  straight.centerX += kMargin;
  straight.centerY += kMargin;
  for (auto* list : {&straight.hits, &straight.specks}) {
    for (Hit& h : *list) {
      h.x += kMargin;
      h.y += kMargin;
    }
  }
  const cv::Mat face = drawFace(straight);
  const cv::Matx33d toFace = faceHomography(s).inv();
  const double k1 = lensK1(s), radius = s.width / 2.0;
  const cv::Point2d c((s.width - 1) / 2.0, (s.height - 1) / 2.0);
  cv::Mat map(s.height, s.width, CV_32FC2);
  for (int y = 0; y < s.height; ++y) {
    auto* row = map.ptr<cv::Vec2f>(y);
    for (int x = 0; x < s.width; ++x) {
      const cv::Point2d d = cv::Point2d(x, y) - c;
      cv::Point2d u = d;
      for (int i = 0; i < 10 && k1 != 0; ++i) {
        u = d * (1 / (1 + k1 * (u.x * u.x + u.y * u.y) / (radius * radius)));
      }
      const cv::Vec3d f = toFace * cv::Vec3d(c.x + u.x, c.y + u.y, 1);
      row[x] = cv::Vec2f(static_cast<float>(f[0] / f[2] + straight.centerX),
                         static_cast<float>(f[1] / f[2] + straight.centerY));
    }
  }
  cv::Mat grey;
  cv::remap(face, grey, map, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  return grey;
}

}  // namespace

bool throughCamera(const Scene& s) {
  return s.cameraAngle != 0 || s.lensShrink != 0;
}

cv::Matx33d faceHomography(const Scene& s) {
  const double f = s.focal, t = s.cameraAngle * CV_PI / 180;
  const double cx = (s.width - 1) / 2.0, cy = (s.height - 1) / 2.0;
  const double ox = s.centerX - cx, oy = s.centerY - cy;
  // The face turned about its vertical axis through its centre, which stays where a straight
  // camera sees it: a face point (X, Y) lies at (ox + X cos t, oy + Y, f + X sin t) in units of
  // the straight-on pixel at the centre's distance.
  cv::Matx33d h(f * std::cos(t) + cx * std::sin(t), 0, f * ox + cx * f,  //
                cy * std::sin(t), f, f * oy + cy * f,                    //
                std::sin(t), 0, f);
  return h * (1 / f);
}

double lensK1(const Scene& s) {
  if (s.lensShrink == 0) return 0;
  double r = s.lensRadius;
  if (r <= 0) {
    const auto g = brevakt::detect::ringGeometry(s.markRadius, s.shotType);
    r = s.shotType == "Rifle" ? g.centerPoint + 10 * g.centerFrame : 10 * g.centerFrame;
  }
  const double radius = s.width / 2.0;
  return -s.lensShrink * radius * radius / (r * r);
}

cv::Point2d seenAt(const Scene& s, cv::Point2d face) {
  if (!throughCamera(s)) return face;
  const cv::Vec3d v = faceHomography(s) * cv::Vec3d(face.x - s.centerX, face.y - s.centerY, 1);
  const cv::Point2d c((s.width - 1) / 2.0, (s.height - 1) / 2.0);
  const cv::Point2d d = cv::Point2d(v[0] / v[2], v[1] / v[2]) - c;
  const double radius = s.width / 2.0;
  return c + d * (1 + lensK1(s) * (d.x * d.x + d.y * d.y) / (radius * radius));
}

double viewAngle(const Scene& s) {
  const double t = s.cameraAngle * CV_PI / 180;
  const cv::Vec3d ray(s.centerX - (s.width - 1) / 2.0, s.centerY - (s.height - 1) / 2.0, s.focal);
  const cv::Vec3d normal(-std::sin(t), 0, std::cos(t));
  return std::acos(std::fabs(normal.dot(ray)) / cv::norm(ray)) * 180 / CV_PI;
}

std::vector<cv::Point2d> patternCorners(const Scene& s) {
  std::vector<cv::Point2d> out;
  const double a = s.patternTurn * CV_PI / 180, ca = std::cos(a), sa = std::sin(a);
  for (int v = 1; v < kPatternSquaresDown; ++v) {
    for (int u = 1; u < kPatternSquaresAcross; ++u) {
      const double bu = (u - kPatternSquaresAcross / 2.0) * s.patternSquare;
      const double bv = (v - kPatternSquaresDown / 2.0) * s.patternSquare;
      out.emplace_back(s.centerX + ca * bu - sa * bv, s.centerY + sa * bu + ca * bv);
    }
  }
  return out;
}

cv::Mat render(const Scene& s) {
  cv::Mat grey = throughCamera(s) ? drawThroughCamera(s) : drawFace(s);
  if (s.litBorder > 0) {
    const int w = std::min(s.litBorder, s.width / 2);
    grey(cv::Rect(0, 0, w, s.height)).setTo(s.spot);
    grey(cv::Rect(s.width - w, 0, w, s.height)).setTo(s.spot);
  }
  if (s.blur > 1) cv::GaussianBlur(grey, grey, cv::Size(s.blur | 1, s.blur | 1), 0);
  if (s.blurSigma > 0) cv::GaussianBlur(grey, grey, cv::Size(), s.blurSigma);
  cv::Mat out;
  grey.convertTo(out, CV_16SC1, s.brightness);
  if (s.noiseSigma > 0) {
    cv::Mat noise(out.size(), CV_16SC1);
    cv::RNG rng(s.seed);
    rng.fill(noise, cv::RNG::NORMAL, 0, s.noiseSigma);
    out += noise;
  }
  out.convertTo(grey, CV_8UC1);  // saturates at 0 and 255
  cv::Mat bgr;
  cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
  return bgr;
}

namespace {
// A float as the double that prints as its shortest text, so 1.4f reads 1.4 in the file.
double f(float v) {
  return std::stod(common::float32Text(v).value_or("0"));
}
}  // namespace

nlohmann::json groundTruth(const Scene& s) {
  const brevakt::detect::RingGeometry rifle = brevakt::detect::ringGeometry(s.markRadius, "Rifle");
  const brevakt::detect::RingGeometry pistol =
      brevakt::detect::ringGeometry(s.markRadius, "Pistol");
  nlohmann::json hits = nlohmann::json::array();
  for (const Hit& h : s.hits) {
    const float d = brevakt::detect::checkDistance(h.x, h.y, s.centerX, s.centerY);
    hits.push_back(
        {{"x", f(h.x)},
         {"y", f(h.y)},
         {"radius", f(h.radius)},
         {"dx", f(h.x - s.centerX)},
         {"dy", f(h.y - s.centerY)},
         {"distance", f(d)},
         {"rifle_score",
          f(brevakt::detect::distanceToRifleSocre(d, rifle.centerPoint, rifle.centerFrame))},
         {"pistol_score", f(brevakt::detect::distanceToPistolSocre(d, pistol.centerFrame))}});
    if (throughCamera(s)) {
      const cv::Point2d seen = seenAt(s, {h.x, h.y});
      hits.back()["seen_x"] = seen.x;
      hits.back()["seen_y"] = seen.y;
    }
  }
  nlohmann::json out = {
      {"width", s.width},
      {"height", s.height},
      {"center", {{"x", f(s.centerX)}, {"y", f(s.centerY)}}},
      {"mark_radius", f(s.markRadius)},
      {"shot_type", s.shotType},
      {"rifle", {{"center_point", f(rifle.centerPoint)}, {"center_frame", f(rifle.centerFrame)}}},
      {"pistol",
       {{"center_point", f(pistol.centerPoint)}, {"center_frame", f(pistol.centerFrame)}}},
      {"noise", s.noiseSigma},
      {"blur", s.blur},
      {"blur_sigma", s.blurSigma},
      {"brightness", s.brightness},
      {"hits", hits}};
  if (throughCamera(s)) {
    const cv::Point2d centre = seenAt(s, {s.centerX, s.centerY});
    out["camera"] = {
        {"angle", s.cameraAngle},      {"focal", s.focal},
        {"lens_shrink", s.lensShrink}, {"lens_radius", s.lensRadius},
        {"view_angle", viewAngle(s)},  {"seen_center", {{"x", centre.x}, {"y", centre.y}}}};
  }
  return out;
}

Scene sceneFromJson(const nlohmann::json& j) {
  Scene s;
  s.width = j.value("width", s.width);
  s.height = j.value("height", s.height);
  if (j.contains("center")) {
    s.centerX = j["center"].value("x", s.centerX);
    s.centerY = j["center"].value("y", s.centerY);
  }
  s.markRadius = j.value("mark_radius", s.markRadius);
  s.shotType = j.value("shot_type", s.shotType);
  s.noiseSigma = j.value("noise", s.noiseSigma);
  s.blur = j.value("blur", s.blur);
  s.blurSigma = j.value("blur_sigma", s.blurSigma);
  s.brightness = j.value("brightness", s.brightness);
  if (j.contains("camera")) {
    const auto& c = j["camera"];
    s.cameraAngle = c.value("angle", s.cameraAngle);
    s.focal = c.value("focal", s.focal);
    s.lensShrink = c.value("lens_shrink", s.lensShrink);
    s.lensRadius = c.value("lens_radius", s.lensRadius);
  }
  for (const auto& h : j.value("hits", nlohmann::json::array())) {
    s.hits.push_back({h.value("x", 0.0f), h.value("y", 0.0f), h.value("radius", 18.0f)});
  }
  return s;
}

Hit placeHit(const Scene& s, Place place, float radius, std::mt19937& rng) {
  std::uniform_real_distribution<float> unit(0, 1);
  const brevakt::detect::RingGeometry g = brevakt::detect::ringGeometry(s.markRadius, s.shotType);
  const bool rifle = s.shotType == "Rifle";
  const float base = rifle ? g.centerPoint : 0.0f;
  float d = 0;
  switch (place) {
    case Place::Anywhere:
      d = (base + 10 * g.centerFrame + 10) * std::sqrt(unit(rng));
      break;
    case Place::MarkRim:
      d = s.markRadius + radius * (2 * unit(rng) - 1);
      break;
    case Place::RingLine: {
      // Ring lines 1 to 10 from the centre out, the one on the mark's rim left out (MarkRim).
      std::vector<float> lines;
      for (int j = 1; j <= 10; ++j) {
        const float r = static_cast<float>(j) * g.centerFrame + base;
        if (std::fabs(r - s.markRadius) >= 1) lines.push_back(r);
      }
      const float line =
          lines[std::min(lines.size() - 1, static_cast<std::size_t>(unit(rng) * lines.size()))];
      d = line + (radius + 2) * (2 * unit(rng) - 1);
      break;
    }
    case Place::OnMark:
      d = std::max(0.0f, s.markRadius - radius - 1) * std::sqrt(unit(rng));
      break;
  }
  const float a = 6.2831853f * unit(rng);
  return {s.centerX + d * std::cos(a), s.centerY + d * std::sin(a), radius};
}

}  // namespace brevakt::synth
