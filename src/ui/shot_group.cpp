#include "ui/shot_group.h"

#include <algorithm>
#include <cmath>

namespace brevakt::ui {
namespace {

using Point = ShotGroup::Point;

// Twice the signed area of the triangle o, a, b: positive when o -> a -> b turns left (y up).
double cross(Point o, Point a, Point b) {
  return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

double distance2(Point a, Point b) {
  const double dx = a.x - b.x, dy = a.y - b.y;
  return dx * dx + dy * dy;
}

// Andrew's monotone chain: the hull's corners counter-clockwise, collinear points left out.
std::vector<Point> convexHull(std::vector<Point> pts) {
  std::sort(pts.begin(), pts.end(),
            [](Point a, Point b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
  pts.erase(std::unique(pts.begin(), pts.end(),
                        [](Point a, Point b) { return a.x == b.x && a.y == b.y; }),
            pts.end());
  if (pts.size() < 3) return pts;
  std::vector<Point> hull(2 * pts.size());
  std::size_t k = 0;
  for (const Point& p : pts) {  // lower chain
    while (k >= 2 && cross(hull[k - 2], hull[k - 1], p) <= 0) --k;
    hull[k++] = p;
  }
  for (std::size_t i = pts.size() - 1, lower = k + 1; i-- > 0;) {  // upper chain
    while (k >= lower && cross(hull[k - 2], hull[k - 1], pts[i]) <= 0) --k;
    hull[k++] = pts[i];
  }
  hull.resize(k - 1);  // the last point is the first again
  return hull;
}

// The diameter of a convex polygon, squared, by rotating calipers: for each edge the corner
// farthest from its line moves only forwards, so every antipodal pair is met in one turn.
double diameter2(const std::vector<Point>& hull) {
  const std::size_t n = hull.size();
  if (n < 2) return 0;
  if (n == 2) return distance2(hull[0], hull[1]);
  double best = 0;
  std::size_t j = 1;
  for (std::size_t i = 0; i < n; ++i) {
    const Point a = hull[i], b = hull[(i + 1) % n];
    while (cross(a, b, hull[(j + 1) % n]) > cross(a, b, hull[j])) j = (j + 1) % n;
    best = std::max({best, distance2(a, hull[j]), distance2(b, hull[j])});
  }
  return best;
}

}  // namespace

void ShotGroup::add(std::span<const Point> points) {
  std::vector<Point> outside;
  for (const Point& p : points) {
    ++count_;
    sumX_ += p.x;
    sumY_ += p.y;
    if (!inside(p)) outside.push_back(p);
  }
  if (outside.empty()) return;
  // The hull of the old corners and the new shots is the hull of every shot so far, and the two
  // shots farthest apart are corners of it.
  outside.insert(outside.end(), hull_.begin(), hull_.end());
  hull_ = convexHull(std::move(outside));
  size2_ = diameter2(hull_);
}

void ShotGroup::clear() {
  *this = ShotGroup();
}

std::optional<Point> ShotGroup::mean() const {
  if (count_ == 0) return std::nullopt;
  const auto n = static_cast<double>(count_);
  return Point{sumX_ / n, sumY_ / n};
}

std::optional<double> ShotGroup::size() const {
  if (count_ < 2) return std::nullopt;
  return std::sqrt(size2_);
}

bool ShotGroup::inside(Point p) const {
  // With fewer than three corners every new shot is taken as outside: the new hull is tiny.
  if (hull_.size() < 3) return false;
  for (std::size_t i = 0; i < hull_.size(); ++i) {
    if (cross(hull_[i], hull_[(i + 1) % hull_.size()], p) < 0) return false;
  }
  return true;
}

}  // namespace brevakt::ui
