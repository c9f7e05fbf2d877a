#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace brevakt::ui {

// The spread of a group of shots on the face: the mean point of impact and the group size, the
// largest centre-to-centre distance between two shots. Shots are only ever added (a clear starts a
// new group), and the group size is the diameter of the shots' convex hull, so only the hull is
// kept: a shot inside it changes nothing but the mean, and one outside gives a new hull whose
// diameter the rotating calipers find in one turn. A group of thousands of shots has a few dozen
// corners, so a shot costs about as much as a few dozen distances instead of one per shot.
//
// Plain values, no threads: the plot owns one on the user-interface thread.
class ShotGroup {
 public:
  struct Point {
    double x = 0;
    double y = 0;
  };

  void add(Point p) { add(std::span<const Point>(&p, 1)); }
  void add(std::span<const Point> points);
  void clear();

  std::size_t count() const { return count_; }
  // The mean of the shots; absent without shots.
  std::optional<Point> mean() const;
  // The largest distance between two shots; absent with fewer than two.
  std::optional<double> size() const;
  // The corners of the convex hull, counter-clockwise in a y-up frame (clockwise on a screen),
  // without points that lie on an edge. One point for shots all in one place, two for shots on a
  // line.
  const std::vector<Point>& hull() const { return hull_; }

 private:
  bool inside(Point p) const;

  std::size_t count_ = 0;
  double sumX_ = 0;
  double sumY_ = 0;
  std::vector<Point> hull_;
  double size2_ = 0;  // squared
};

}  // namespace brevakt::ui
