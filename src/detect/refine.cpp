#include "detect/refine.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "detect/scoring.h"

namespace brevakt::detect {
namespace {

constexpr int kRays = 180;
constexpr float kSearch = 10.0f;           // px either side of the found radius
constexpr int kLevelGap = 3;               // px between the edge and the samples of each level
constexpr int kLevelSpan = 4;              // samples averaged for each level
constexpr float kMinContrast = 25.0f;      // grey levels between mark and face on one ray
constexpr double kMinRayShare = 0.6;       // rays that must yield an edge point
constexpr double kMaxResidual = 1.0;       // px, RMS of the final fit
constexpr float kMaxShift = 6.0f;          // px the refined centre may lie from the found one
constexpr float kMaxRadiusChange = 0.05f;  // share of the found radius

float sample(const cv::Mat& grey, float x, float y) {
  const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
  const float fx = x - static_cast<float>(x0), fy = y - static_cast<float>(y0);
  const auto at = [&](int yy, int xx) { return static_cast<float>(grey.at<std::uint8_t>(yy, xx)); };
  return (1 - fy) * ((1 - fx) * at(y0, x0) + fx * at(y0, x0 + 1)) +
         fy * ((1 - fx) * at(y0 + 1, x0) + fx * at(y0 + 1, x0 + 1));
}

// The edge along one ray, as a distance from the centre: the steepest rise from the dark mark to
// the face, placed between the samples by a parabola through the rises. For a blurred step the
// steepest point and the crossing of the middle level coincide; the steepest point needs no level
// estimate, whose noise the two averaged spans beside the edge would add. Those spans only check
// that the step is a real edge.
std::optional<float> edgeOnRay(const cv::Mat& grey, cv::Point2f c, float r0, float angle) {
  const float dx = std::cos(angle), dy = std::sin(angle);
  const int margin = kLevelGap + kLevelSpan + 1;
  const float start = r0 - kSearch - static_cast<float>(margin);
  const int n = static_cast<int>(2 * (kSearch + static_cast<float>(margin))) + 1;
  if (start < 1) return std::nullopt;
  std::vector<float> p(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const float t = start + static_cast<float>(i);
    const float x = c.x + t * dx, y = c.y + t * dy;
    if (x < 0 || y < 0 || x >= static_cast<float>(grey.cols - 1) ||
        y >= static_cast<float>(grey.rows - 1))
      return std::nullopt;
    p[static_cast<std::size_t>(i)] = sample(grey, x, y);
  }
  int best = -1;
  float bestRise = 0;
  for (int i = margin; i < n - margin; ++i) {
    const float rise = p[static_cast<std::size_t>(i + 1)] - p[static_cast<std::size_t>(i - 1)];
    if (rise > bestRise) {
      bestRise = rise;
      best = i;
    }
  }
  if (best < 0) return std::nullopt;
  float inner = 0, outer = 0;
  for (int k = 0; k < kLevelSpan; ++k) {
    inner += p[static_cast<std::size_t>(best - kLevelGap - k)];
    outer += p[static_cast<std::size_t>(best + kLevelGap + k)];
  }
  inner /= kLevelSpan;
  outer /= kLevelSpan;
  if (outer - inner < kMinContrast) return std::nullopt;
  // The steepest point, interpolated between the samples by a parabola through the rise.
  const auto rise = [&](int i) {
    return p[static_cast<std::size_t>(i + 1)] - p[static_cast<std::size_t>(i - 1)];
  };
  const float ra = rise(best - 1), rb = rise(best), rc = rise(best + 1);
  const float den = ra - 2 * rb + rc;
  const float shift = den < 0 ? 0.5f * (ra - rc) / den : 0.0f;
  return start + static_cast<float>(best) + std::clamp(shift, -0.5f, 0.5f);
}

std::vector<float> residuals(const std::vector<cv::Point2f>& pts, const Circle& c) {
  std::vector<float> r(pts.size());
  for (std::size_t i = 0; i < pts.size(); ++i) {
    r[i] = std::hypot(pts[i].x - c.centre.x, pts[i].y - c.centre.y) - c.radius;
  }
  return r;
}

double rms(const std::vector<float>& r) {
  double s = 0;
  for (float v : r) s += static_cast<double>(v) * v;
  return r.empty() ? 0 : std::sqrt(s / static_cast<double>(r.size()));
}

// Fit, then drop the points far from the circle (beyond 3 robust sigmas, at least floor px: blur
// and noise spread a clean edge by a few tenths) and fit again.
std::optional<Circle> robustFit(std::vector<cv::Point2f>& pts, float floor = 0.5f) {
  for (int pass = 0; pass < 3; ++pass) {
    const auto c = fitCircle(pts);
    if (!c) return std::nullopt;
    const std::vector<float> r = residuals(pts, *c);
    std::vector<float> a(r.size());
    std::transform(r.begin(), r.end(), a.begin(), [](float v) { return std::fabs(v); });
    std::vector<float> sorted = a;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2),
                     sorted.end());
    const float limit = std::max(floor, 3 * 1.4826f * sorted[sorted.size() / 2]);
    std::vector<cv::Point2f> kept;
    for (std::size_t i = 0; i < pts.size(); ++i) {
      if (a[i] <= limit) kept.push_back(pts[i]);
    }
    if (kept.size() == pts.size()) return c;
    pts = std::move(kept);
  }
  return fitCircle(pts);
}

constexpr int kSpotRays = 72;
constexpr float kSpotMinRadius = 4.0f;     // px; smaller spots leave no level inside the edge
constexpr float kSpotMinContrast = 40.0f;  // grey levels between the spot and what lies behind it
constexpr float kSpotFlat = 20.0f;         // grey levels a level may vary along its span
constexpr float kSpotMaxShift = 3.0f;      // px the fitted centre may lie from the blob's
constexpr float kSpotWidthSlack = 0.25f;   // px an edge may run wider than the spot's typical one

float meanAlong(const cv::Mat& grey, cv::Point2f c, float dx, float dy, float from, float to) {
  float sum = 0;
  int n = 0;
  for (float t = from; t <= to + 1e-3f; t += 0.5f) {
    const float tt = std::max(0.0f, t);
    sum += sample(grey, c.x + tt * dx, c.y + tt * dy);
    ++n;
  }
  return sum / static_cast<float>(n);
}

struct SpotEdge {
  float at = 0;     // distance of the middle crossing from the ray's origin, px
  float width = 0;  // from the crossing of the upper quarter to that of the lower quarter, px
};

// Where a profile sampled every half pixel from start falls through level, searching from index
// from in the direction step (+1 outwards, -1 inwards); absent when it does not.
std::optional<float> fallThrough(const std::vector<float>& p, float start, float level, int from,
                                 int step) {
  for (int i = from; i >= 0 && i + 1 < static_cast<int>(p.size()); i += step) {
    const float a = p[static_cast<std::size_t>(i)], b = p[static_cast<std::size_t>(i + 1)];
    if (a >= level && b < level)
      return start + 0.5f * (static_cast<float>(i) + (a - level) / (a - b));
  }
  return std::nullopt;
}

// The spot's edge along one ray from c, near radius r0: where the profile falls through the middle
// between the spot's level inside and the level of what lies just outside on the same ray. Taking
// the outer level on each ray, close to the edge, keeps the edge where it is when the spot lies
// partly on the dark mark and partly on the face; a centroid of the bright pixels would be pulled
// towards the face there, whose rim pixels are brighter. A ray whose outer level changes within a
// few pixels (the mark's rim, a ring line), whose inside is not flat, or whose profile dips below
// the outer level beyond the edge gives no point: its middle level would not be the one the spot's
// edge pixels mix with. The edge's width lets the caller drop rays where a second step lies so
// close behind the edge that blur merges the two.
std::optional<SpotEdge> spotEdgeOnRay(const cv::Mat& grey, cv::Point2f c, float r0, float angle) {
  const float dx = std::cos(angle), dy = std::sin(angle);
  // Both ends of the sampled stretch inside the frame keep every sample between them inside.
  const auto inFrame = [&](float t) {
    const float x = c.x + t * dx, y = c.y + t * dy;
    return x >= 0 && y >= 0 && x < static_cast<float>(grey.cols - 1) &&
           y < static_cast<float>(grey.rows - 1);
  };
  if (!inFrame(std::max(0.0f, r0 - 6)) || !inFrame(r0 + 6)) return std::nullopt;
  const float inside = meanAlong(grey, c, dx, dy, r0 - 6, r0 - 4.5f);
  const float insideNear = meanAlong(grey, c, dx, dy, r0 - 3.5f, r0 - 2.5f);
  const float outside = meanAlong(grey, c, dx, dy, r0 + 2.5f, r0 + 3.5f);
  const float outsideFar = meanAlong(grey, c, dx, dy, r0 + 4.5f, r0 + 6);
  if (inside - outside < kSpotMinContrast || std::fabs(insideNear - inside) > kSpotFlat ||
      std::fabs(outsideFar - outside) > kSpotFlat)
    return std::nullopt;
  const float start = std::max(0.0f, r0 - 4);
  std::vector<float> p;
  for (float t = start; t <= r0 + 4 + 1e-3f; t += 0.5f) {
    p.push_back(sample(grey, c.x + t * dx, c.y + t * dy));
  }
  const float contrast = inside - outside;
  std::optional<float> best;
  int bestIndex = 0;
  for (int i = 0; i + 1 < static_cast<int>(p.size()); ++i) {
    const auto at = fallThrough(p, start, outside + 0.5f * contrast, i, 1);
    if (!at) break;
    if (!best || std::fabs(*at - r0) < std::fabs(*best - r0)) {
      best = at;
      bestIndex = static_cast<int>((*at - start) / 0.5f);
    }
    i = static_cast<int>((*at - start) / 0.5f);
  }
  if (!best) return std::nullopt;
  const auto upper = fallThrough(p, start, outside + 0.75f * contrast, bestIndex, -1);
  const auto lower = fallThrough(p, start, outside + 0.25f * contrast, bestIndex, 1);
  if (!upper || !lower) return std::nullopt;
  // A profile that dips below the outer level after the edge has a darker band there (the mark's
  // rim just beyond a spot on the mark): the spot's edge pixels mix with that band, not with the
  // level further out.
  for (auto i = static_cast<std::size_t>(bestIndex); i < p.size(); ++i) {
    if (p[i] < outside - kSpotFlat) return std::nullopt;
  }
  return SpotEdge{*best, *lower - *upper};
}

// The 8-connected bright blob of mask that holds seed, within window (frame coordinates). A fill
// from the seed visits only the blob's own pixels, where labelling the whole window cost about as
// much as the rest of the refinement together.
struct Blob {
  std::vector<cv::Point> pixels;
  double sumX = 0, sumY = 0;
  cv::Rect box;
};

Blob blobAt(const cv::Mat& mask, cv::Point seed, const cv::Rect& window) {
  Blob blob;
  cv::Mat visited(window.size(), CV_8UC1, cv::Scalar(0));
  std::vector<cv::Point> stack{seed};
  visited.at<std::uint8_t>(seed - window.tl()) = 1;
  int x0 = seed.x, y0 = seed.y, x1 = seed.x, y1 = seed.y;
  while (!stack.empty()) {
    const cv::Point p = stack.back();
    stack.pop_back();
    blob.pixels.push_back(p);
    blob.sumX += p.x;
    blob.sumY += p.y;
    x0 = std::min(x0, p.x);
    x1 = std::max(x1, p.x);
    y0 = std::min(y0, p.y);
    y1 = std::max(y1, p.y);
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        const cv::Point q(p.x + dx, p.y + dy);
        if (!window.contains(q) || mask.at<std::uint8_t>(q) == 0) continue;
        std::uint8_t& seen = visited.at<std::uint8_t>(q - window.tl());
        if (seen) continue;
        seen = 1;
        stack.push_back(q);
      }
    }
  }
  blob.box = cv::Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1);
  return blob;
}

}  // namespace

std::optional<Circle> fitCircle(const std::vector<cv::Point2f>& points) {
  if (points.size() < 3) return std::nullopt;
  // Centred on the mean so that the normal equations stay well conditioned in frame coordinates.
  double mx = 0, my = 0;
  for (const auto& p : points) {
    mx += p.x;
    my += p.y;
  }
  mx /= static_cast<double>(points.size());
  my /= static_cast<double>(points.size());
  double suu = 0, svv = 0, suv = 0, suuu = 0, svvv = 0, suvv = 0, svuu = 0;
  for (const auto& p : points) {
    const double u = p.x - mx, v = p.y - my;
    suu += u * u;
    svv += v * v;
    suv += u * v;
    suuu += u * u * u;
    svvv += v * v * v;
    suvv += u * v * v;
    svuu += v * u * u;
  }
  const double det = suu * svv - suv * suv;
  if (std::fabs(det) < 1e-9) return std::nullopt;
  const double bu = 0.5 * (suuu + suvv), bv = 0.5 * (svvv + svuu);
  const double uc = (bu * svv - bv * suv) / det;
  const double vc = (suu * bv - suv * bu) / det;
  const double r2 = uc * uc + vc * vc + (suu + svv) / static_cast<double>(points.size());
  return Circle{{static_cast<float>(uc + mx), static_cast<float>(vc + my)},
                static_cast<float>(std::sqrt(r2))};
}

MarkRefinement refineMark(const cv::Mat& grey, const Circle& found) {
  MarkRefinement out;
  if (grey.empty() || grey.type() != CV_8UC1 || found.radius <= kSearch) {
    out.reason = "no usable frame or circle";
    return out;
  }
  Circle current = found;
  // The second pass casts its rays from the refined centre, so that they cross the rim square on.
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<cv::Point2f> pts;
    pts.reserve(kRays);
    for (int i = 0; i < kRays; ++i) {
      const float a = 6.28318531f * static_cast<float>(i) / kRays;
      if (const auto t = edgeOnRay(grey, current.centre, current.radius, a)) {
        pts.emplace_back(current.centre.x + *t * std::cos(a), current.centre.y + *t * std::sin(a));
      }
    }
    if (static_cast<double>(pts.size()) < kMinRayShare * kRays) {
      out.reason = fmt::format("edge found on {} of {} rays", pts.size(), kRays);
      return out;
    }
    const auto c = robustFit(pts);
    if (!c || static_cast<double>(pts.size()) < kMinRayShare * kRays) {
      out.reason = fmt::format("{} of {} edge points lie on one circle", pts.size(), kRays);
      return out;
    }
    out.edgePoints = static_cast<int>(pts.size());
    out.residual = rms(residuals(pts, *c));
    current = *c;
  }
  if (out.residual > kMaxResidual) {
    out.reason = fmt::format("edge residual {:.2f} px", out.residual);
    return out;
  }
  if (std::hypot(current.centre.x - found.centre.x, current.centre.y - found.centre.y) >
          kMaxShift ||
      std::fabs(current.radius - found.radius) > kMaxRadiusChange * found.radius) {
    out.reason = fmt::format("fitted circle {:.2f}, {:.2f} r {:.2f} too far from the found one",
                             current.centre.x, current.centre.y, current.radius);
    return out;
  }
  out.circle = current;
  return out;
}

SpotRefinement refineSpot(const cv::Mat& grey, const cv::Mat& mask, cv::Point2f found,
                          int maxRadius) {
  SpotRefinement out;
  if (grey.empty() || mask.size() != grey.size() || grey.type() != CV_8UC1 ||
      mask.type() != CV_8UC1) {
    out.reason = "no usable frame";
    return out;
  }
  const int sx = static_cast<int>(std::lround(found.x)),
            sy = static_cast<int>(std::lround(found.y));
  if (sx < 0 || sy < 0 || sx >= mask.cols || sy >= mask.rows ||
      mask.at<std::uint8_t>(sy, sx) == 0) {
    out.reason = "the found centre is not on a bright spot";
    return out;
  }
  // A window a little larger than the largest spot: a blob reaching its border is no single spot.
  // Without a radius limit (0, as at a first start) the whole frame is the window.
  const int half = maxRadius > 0 ? maxRadius + 2 : std::max(mask.cols, mask.rows);
  const cv::Rect window = cv::Rect(sx - half, sy - half, 2 * half + 1, 2 * half + 1) &
                          cv::Rect(0, 0, mask.cols, mask.rows);
  const Blob blob = blobAt(mask, {sx, sy}, window);
  const int bx = blob.box.x, by = blob.box.y, bw = blob.box.width, bh = blob.box.height;
  // Only the window's sides inside the frame tell a blob too large for a hit (the lit box beyond
  // the face's edge, a bright band) from a spot that the frame cuts.
  const int wx1 = window.x + window.width, wy1 = window.y + window.height;
  if ((bx == window.x && window.x > 0) || (by == window.y && window.y > 0) ||
      (bx + bw == wx1 && wx1 < mask.cols) || (by + bh == wy1 && wy1 < mask.rows)) {
    out.reason = "the spot is larger than the largest hit";
    out.tooLarge = true;
    return out;
  }
  if (bx == 0 || by == 0 || bx + bw == mask.cols || by + bh == mask.rows) {
    out.reason = "the spot touches the frame edge";
    return out;
  }
  const auto area = static_cast<double>(blob.pixels.size());
  const double cx = blob.sumX / area, cy = blob.sumY / area;
  // A round blob reaches no further from its centre than a little beyond the radius of a disc of
  // its area; two spots run together reach about 1.4 times as far.
  double reach = 0;
  for (const cv::Point& q : blob.pixels) reach = std::max(reach, std::hypot(q.x - cx, q.y - cy));
  const double discRadius = std::sqrt(area / CV_PI);
  if (reach > 1.2 * discRadius + 1.5) {
    out.reason = fmt::format(
        "the spot is not round (reach {:.1f} px, disc radius {:.1f} px): "
        "spots touch",
        reach, discRadius);
    return out;
  }
  const cv::Point2f blobCentre(static_cast<float>(cx), static_cast<float>(cy));
  // The mask was dilated by one pixel all round.
  const float blobRadius = static_cast<float>(discRadius) - 1;
  if (blobRadius < kSpotMinRadius) {
    out.reason = fmt::format("the spot is too small to refine (radius {:.1f} px)", blobRadius);
    return out;
  }
  Circle current{blobCentre, blobRadius};
  // The second pass casts its rays from the first fit, so that each meets the edge square on and
  // the levels beside it are taken at the right distances.
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<cv::Point2f> found;
    std::vector<float> widths;
    found.reserve(kSpotRays);
    for (int i = 0; i < kSpotRays; ++i) {
      const float a = 6.28318531f * static_cast<float>(i) / kSpotRays;
      if (const auto e = spotEdgeOnRay(grey, current.centre, current.radius, a)) {
        found.emplace_back(current.centre.x + e->at * std::cos(a),
                           current.centre.y + e->at * std::sin(a));
        widths.push_back(e->width);
      }
    }
    // Blur spreads the spot's edge alike all round. An edge that runs wider on some rays has a
    // second step close behind it (the mark's rim a pixel or two outside the spot), whose level
    // the middle was taken from: those rays give no point.
    std::vector<cv::Point2f> pts;
    if (!widths.empty()) {
      std::vector<float> sorted = widths;
      const auto mid = sorted.begin() + static_cast<long>(sorted.size() / 2);
      std::nth_element(sorted.begin(), mid, sorted.end());
      const float median = *mid;
      for (float& w : sorted) w = std::fabs(w - median);
      std::nth_element(sorted.begin(), mid, sorted.end());
      const float limit = median + std::max(kSpotWidthSlack, 3 * 1.4826f * *mid);
      for (std::size_t i = 0; i < found.size(); ++i) {
        if (widths[i] <= limit) pts.push_back(found[i]);
      }
    }
    const auto fit = static_cast<double>(pts.size()) < kMinRayShare * kSpotRays
                         ? std::nullopt
                         : robustFit(pts, 0.3f);
    if (!fit || static_cast<double>(pts.size()) < kMinRayShare * kSpotRays) {
      out.reason = fmt::format("the spot's edge found on {} of {} rays", pts.size(), kSpotRays);
      return out;
    }
    const double residual = rms(residuals(pts, *fit));
    if (residual > kMaxResidual) {
      out.reason = fmt::format("the spot's edge residual {:.2f} px", residual);
      return out;
    }
    current = *fit;
  }
  if (std::hypot(current.centre.x - blobCentre.x, current.centre.y - blobCentre.y) >
          kSpotMaxShift ||
      std::fabs(current.radius - blobRadius) > kSpotMaxShift) {
    out.reason = fmt::format("fitted spot {:.2f}, {:.2f} r {:.2f} too far from the blob",
                             current.centre.x, current.centre.y, current.radius);
    return out;
  }
  out.centre = current.centre;
  return out;
}

namespace {

// A horizontal run of bright mask pixels, x0 to x1 inclusive, and its blob.
struct Run {
  int y, x0, x1;
  int label;
};

int root(std::vector<int>& parent, int i) {
  while (parent[static_cast<std::size_t>(i)] != i) {
    auto& p = parent[static_cast<std::size_t>(i)];
    p = parent[static_cast<std::size_t>(p)];  // halve the path on the way up
    i = p;
  }
  return i;
}

std::uint64_t word(const std::uint8_t* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The runs of bright pixels of each row, eight pixels at a time where they are alike: a frame is
// nearly all dark, and the lit box beyond a face's edge nearly all bright.
void rowRuns(const cv::Mat& mask, int y, std::vector<Run>& runs, std::vector<int>& parent) {
  const std::uint8_t* p = mask.ptr<std::uint8_t>(y);
  const int cols = mask.cols;
  int x = 0;
  while (x < cols) {
    while (x + 8 <= cols && word(p + x) == 0) x += 8;
    while (x < cols && p[x] == 0) ++x;
    if (x >= cols) break;
    const int start = x;
    while (x + 8 <= cols && word(p + x) == ~std::uint64_t{0}) x += 8;
    while (x < cols && p[x] != 0) ++x;
    const int label = static_cast<int>(parent.size());
    parent.push_back(label);
    runs.push_back({y, start, x - 1, label});
  }
}

}  // namespace

std::vector<SpotBlob> spotBlobs(const cv::Mat& mask, int minRadius, int maxRadius) {
  std::vector<SpotBlob> out;
  if (mask.empty() || mask.type() != CV_8UC1) return out;
  // Labelling by runs: the cost follows the bright pixels' outline, not the frame's area, which
  // matters because every empty search of a shot comes here.
  std::vector<Run> runs;
  std::vector<int> parent;
  std::size_t previous = 0;  // first run of the row above
  for (int y = 0; y < mask.rows; ++y) {
    const std::size_t current = runs.size();
    rowRuns(mask, y, runs, parent);
    // Runs of the row above that touch these, diagonals included, are the same blob.
    std::size_t j = previous;
    for (std::size_t i = current; i < runs.size(); ++i) {
      while (j < current && runs[j].x1 < runs[i].x0 - 1) ++j;
      for (std::size_t k = j; k < current && runs[k].x0 <= runs[i].x1 + 1; ++k) {
        const int a = root(parent, runs[i].label), b = root(parent, runs[k].label);
        if (a != b) parent[static_cast<std::size_t>(std::max(a, b))] = std::min(a, b);
      }
    }
    previous = current;
  }
  struct Tally {
    long long area = 0;
    double sumX = 0, sumY = 0;
    int x0 = std::numeric_limits<int>::max(), y0 = std::numeric_limits<int>::max(), x1 = -1,
        y1 = -1;
    double reach = 0;
    bool candidate = false;
  };
  std::vector<Tally> tally(parent.size());
  for (Run& r : runs) {
    r.label = root(parent, r.label);
    Tally& t = tally[static_cast<std::size_t>(r.label)];
    const long long n = r.x1 - r.x0 + 1;
    t.area += n;
    t.sumX += 0.5 * static_cast<double>(r.x0 + r.x1) * static_cast<double>(n);
    t.sumY += static_cast<double>(r.y) * static_cast<double>(n);
    t.x0 = std::min(t.x0, r.x0);
    t.x1 = std::max(t.x1, r.x1);
    t.y0 = std::min(t.y0, r.y);
    t.y1 = std::max(t.y1, r.y);
  }
  const double smallest = std::max(3.0, minRadius - 2.0);
  const double largest = maxRadius > 0 ? maxRadius + 1.0 : std::numeric_limits<double>::infinity();
  for (Tally& t : tally) {
    if (t.area == 0) continue;
    const double spotRadius = std::sqrt(static_cast<double>(t.area) / CV_PI) - 1;
    t.candidate = spotRadius >= smallest && spotRadius <= largest && t.x0 > 0 && t.y0 > 0 &&
                  t.x1 < mask.cols - 1 && t.y1 < mask.rows - 1;
  }
  // The farthest pixel of a run from the centroid is one of its ends.
  for (const Run& r : runs) {
    Tally& t = tally[static_cast<std::size_t>(r.label)];
    if (!t.candidate) continue;
    const double cx = t.sumX / static_cast<double>(t.area),
                 cy = t.sumY / static_cast<double>(t.area);
    t.reach = std::max({t.reach, std::hypot(r.x0 - cx, r.y - cy), std::hypot(r.x1 - cx, r.y - cy)});
  }
  for (const Tally& t : tally) {
    if (!t.candidate) continue;
    const double discRadius = std::sqrt(static_cast<double>(t.area) / CV_PI);
    // Round: no pixel further from the centroid than a little beyond the disc of the same area
    // reaches (two spots run together reach about 1.4 times as far, an arc or a band further).
    if (t.reach > 1.1 * discRadius + 1.5) continue;
    const double area = static_cast<double>(t.area);
    out.push_back({{static_cast<float>(t.sumX / area), static_cast<float>(t.sumY / area)},
                   static_cast<float>(discRadius - 1),  // the dilation added a pixel all round
                   static_cast<int>(t.area)});
  }
  return out;
}

std::optional<cv::Point2f> preciseHit(std::optional<cv::Point2f> found, const cv::Mat& grey,
                                      const cv::Mat& mask, int minRadius, int maxRadius,
                                      float centerX, float centerY, float* radius) {
  if (found) {
    const int sx = static_cast<int>(std::lround(found->x)),
              sy = static_cast<int>(std::lround(found->y));
    if (sx >= 0 && sy >= 0 && sx < mask.cols && sy < mask.rows &&
        mask.at<std::uint8_t>(sy, sx) != 0) {
      const SpotRefinement refined = refineSpot(grey, mask, *found, maxRadius);
      if (refined.centre) {
        spdlog::debug("Precise hit: {} {} from {} {}", refined.centre->x, refined.centre->y,
                      found->x, found->y);
        return refined.centre;
      }
      if (!refined.tooLarge) {
        spdlog::info("Precise hit not trusted ({}): the circle centre {} {} is used",
                     refined.reason, found->x, found->y);
        return found;
      }
      spdlog::info("Precise hit: the circle at {} {} lies on no spot ({})", found->x, found->y,
                   refined.reason);
    } else {
      spdlog::info("Precise hit: the circle at {} {} lies on no bright spot", found->x, found->y);
    }
  }
  const std::vector<SpotBlob> blobs = spotBlobs(mask, minRadius, maxRadius);
  const SpotBlob* nearest = nullptr;
  float best = std::numeric_limits<float>::infinity();
  for (const SpotBlob& b : blobs) {
    const float d = checkDistance(b.centre.x, b.centre.y, centerX, centerY);
    if (d < best) {
      best = d;
      nearest = &b;
    }
  }
  if (!nearest) return std::nullopt;
  if (radius) *radius = nearest->radius;
  const SpotRefinement refined = refineSpot(grey, mask, nearest->centre, maxRadius);
  if (!refined.centre) {
    spdlog::info("Precise hit from a spot the circle search missed, not refined ({}): {} {}",
                 refined.reason, nearest->centre.x, nearest->centre.y);
    return nearest->centre;
  }
  spdlog::info("Precise hit from a spot the circle search missed: {} {}", refined.centre->x,
               refined.centre->y);
  return refined.centre;
}

std::optional<cv::Point2f> scoredHit(std::optional<cv::Point2f> found, const cv::Mat& grey,
                                     const cv::Mat& mask, int minRadius, int maxRadius,
                                     float centerX, float centerY, bool precise, float* radius) {
  if (!precise) return found;
  return preciseHit(found, grey, mask, minRadius, maxRadius, centerX, centerY, radius);
}

}  // namespace brevakt::detect
