#include "detect/face_geometry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <numeric>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace brevakt::detect {

cv::Point2d FaceGeometry::distort(cv::Point2d u) const {
  const cv::Point2d c = principal(), d = u - c;
  const double q = (d.x * d.x + d.y * d.y) / (distortionRadius * distortionRadius);
  return c + d * (1 + k1 * q);
}

cv::Point2d FaceGeometry::undistort(cv::Point2d seen) const {
  const cv::Point2d c = principal(), d = seen - c;
  cv::Point2d u = d;
  // Fixed-point steps: each gains about the factor 2 k1 q, a few hundredths for any real lens.
  for (int i = 0; i < 8; ++i) {
    const double q = (u.x * u.x + u.y * u.y) / (distortionRadius * distortionRadius);
    u = d * (1 / (1 + k1 * q));
  }
  return c + u;
}

namespace {

cv::Point2d apply(const cv::Matx33d& h, cv::Point2d p) {
  const cv::Vec3d v = h * cv::Vec3d(p.x, p.y, 1);
  return {v[0] / v[2], v[1] / v[2]};
}

}  // namespace

cv::Point2d FaceGeometry::toFace(cv::Point2d seen) const {
  return apply(homography.inv(), undistort(seen));
}

cv::Point2d FaceGeometry::toImage(cv::Point2d face) const {
  return distort(apply(homography, face));
}

namespace {

constexpr int kRays = 360;
constexpr double kStep = 0.5;  // px between the samples of a profile

// The model being fitted: face coordinates in mark radii.
struct Model {
  cv::Matx33d h;
  double k1 = 0;
  double ringShift = 0;  // of every ring line from its nominal radius, mark radii
  FaceGeometry lens;     // principal point and distortion radius (its k1 is k1 above)

  cv::Point2d image(cv::Point2d face) const {
    FaceGeometry g = lens;
    g.k1 = k1;
    return g.distort(apply(h, face));
  }
};

double bilinear(const cv::Mat& grey, double x, double y) {
  const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
  const double fx = x - x0, fy = y - y0;
  const std::uint8_t* r0 = grey.ptr<std::uint8_t>(y0);
  const std::uint8_t* r1 = grey.ptr<std::uint8_t>(y0 + 1);
  return (1 - fy) * ((1 - fx) * r0[x0] + fx * r0[x0 + 1]) +
         fy * ((1 - fx) * r1[x0] + fx * r1[x0 + 1]);
}

// Grey levels along a face radius at angle phi from rho0, every kStep picture pixels (scale px
// per mark radius), each the mean over an arc of +-halfArc px around it, sampled every arcStep
// px. Empty when any sample falls outside the frame.
std::vector<double> profile(const cv::Mat& grey, const Model& m, double phi, double rho0, int n,
                            double scale, int halfArc, int arcStep = 1) {
  std::vector<double> p(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const double rho = rho0 + i * kStep / scale;
    double sum = 0;
    int count = 0;
    for (int t = -halfArc; t <= halfArc; t += arcStep) {
      const double a = phi + t / (rho * scale);
      const cv::Point2d q = m.image({rho * std::cos(a), rho * std::sin(a)});
      if (!(q.x >= 1 && q.y >= 1 && q.x < grey.cols - 2 && q.y < grey.rows - 2)) return {};
      sum += bilinear(grey, q.x, q.y);
      ++count;
    }
    p[static_cast<std::size_t>(i)] = sum / count;
  }
  return p;
}

double meanOf(const std::vector<double>& p, int from, int to) {
  double s = 0;
  for (int i = from; i <= to; ++i) s += p[static_cast<std::size_t>(i)];
  return s / (to - from + 1);
}

// The mark's edge on one face radius: the steepest rise from the dark mark to the face within
// +-window px of the current edge, as a face radius (mark radii).
std::optional<double> markEdge(const cv::Mat& grey, const Model& m, double phi, double scale,
                               double window) {
  const int margin = 12;
  const int n = static_cast<int>(2 * window / kStep) + 2 * margin + 1;
  const double rho0 = 1 - (window + margin * kStep) / scale;
  const std::vector<double> p = profile(grey, m, phi, rho0, n, scale, 1);
  if (p.empty()) return std::nullopt;
  const auto rise = [&](int i) {
    return p[static_cast<std::size_t>(i + 1)] - p[static_cast<std::size_t>(i - 1)];
  };
  int best = -1;
  double bestRise = 0;
  for (int i = margin; i < n - margin; ++i) {
    if (rise(i) > bestRise) {
      bestRise = rise(i);
      best = i;
    }
  }
  if (best < 0) return std::nullopt;
  if (meanOf(p, best + 6, best + 10) - meanOf(p, best - 10, best - 6) < 25) return std::nullopt;
  const double ra = rise(best - 1), rb = rise(best), rc = rise(best + 1);
  const double den = ra - 2 * rb + rc;
  const double shift = den < 0 ? std::clamp(0.5 * (ra - rc) / den, -0.5, 0.5) : 0.0;
  return rho0 + (best + shift) * kStep / scale;
}

// A ring line on one face radius: the darkest point of a smoothed profile within +-window mark
// radii of rho, clearly darker than the face a few pixels to either side.
std::optional<double> ringLine(const cv::Mat& grey, const Model& m, double phi, double rho,
                               double window, double lowest, double scale) {
  const int margin = 12;
  const double from = std::max(rho - window, lowest);
  const double to = rho + window;
  if (to <= from) return std::nullopt;
  const int inner = static_cast<int>((to - from) * scale / kStep) + 1;
  const int n = inner + 2 * margin;
  const double rho0 = from - margin * kStep / scale;
  // Samples 2 px apart along the arc: nearer ones share their pixels through the interpolation.
  const std::vector<double> raw = profile(grey, m, phi, rho0, n, scale, 4, 2);
  if (raw.empty()) return std::nullopt;
  std::vector<double> s(raw.size());
  for (int i = 0; i < n; ++i) {
    double sum = 0, w = 0;
    for (int k = -2; k <= 2; ++k) {
      const int j = std::clamp(i + k, 0, n - 1);
      const double wk = 3 - std::abs(k);
      sum += wk * raw[static_cast<std::size_t>(j)];
      w += wk;
    }
    s[static_cast<std::size_t>(i)] = sum / w;
  }
  int best = -1;
  for (int i = margin; i < margin + inner; ++i) {
    if (best < 0 || s[static_cast<std::size_t>(i)] < s[static_cast<std::size_t>(best)]) best = i;
  }
  if (best <= margin || best >= margin + inner - 1) return std::nullopt;  // no minimum inside
  const double v = s[static_cast<std::size_t>(best)];
  const double before = meanOf(s, best - 10, best - 7), after = meanOf(s, best + 7, best + 10);
  if (before - v < 2.5 || after - v < 2.5) return std::nullopt;
  const double a = s[static_cast<std::size_t>(best - 1)], c = s[static_cast<std::size_t>(best + 1)];
  const double den = a - 2 * v + c;
  const double shift = den > 0 ? std::clamp(0.5 * (a - c) / den, -0.5, 0.5) : 0.0;
  return rho0 + (best + shift) * kStep / scale;
}

struct Obs {
  cv::Point2d seen;
  int ring;  // -1: the mark's edge, otherwise the index into the ring radii
};

// Face radius (mark radii) of an observed picture point under m.
double faceRadius(const Model& m, cv::Point2d seen, const cv::Matx33d& inverse) {
  FaceGeometry g = m.lens;
  g.k1 = m.k1;
  const cv::Point2d f = apply(inverse, g.undistort(seen));
  return std::hypot(f.x, f.y);
}

void residuals(const Model& m, const std::vector<Obs>& obs, const std::vector<double>& radii,
               double scale, std::vector<double>& out) {
  out.resize(obs.size());
  const cv::Matx33d inverse = m.h.inv();
  for (std::size_t i = 0; i < obs.size(); ++i) {
    const double target =
        obs[i].ring < 0 ? 1.0 : radii[static_cast<std::size_t>(obs[i].ring)] + m.ringShift;
    out[i] = (faceRadius(m, obs[i].seen, inverse) - target) * scale;
  }
}

double sumSq(const std::vector<double>& r) {
  double s = 0;
  for (double v : r) s += v * v;
  return s;
}

// The model moved by the parameters x: the homography by (I + D) on the face side, D's eight
// entries in face units, then the distortion and the ring offset.
Model moved(const Model& m, const double* x) {
  Model out = m;
  const cv::Matx33d d(1 + x[0], x[1], x[2], x[3], 1 + x[4], x[5], x[6], x[7], 1);
  out.h = m.h * d;
  out.k1 = m.k1 + x[8];
  out.ringShift = m.ringShift + x[9];
  return out;
}

// Levenberg-Marquardt over the ten parameters. The face's turn about its own centre leaves every
// circle where it is; the damping keeps that direction still.
void fit(Model& m, const std::vector<Obs>& obs, const std::vector<double>& radii, double scale,
         bool withLens) {
  constexpr int kParams = 10;
  double lambda = 1e-3;
  std::vector<double> r0, r1;
  residuals(m, obs, radii, scale, r0);
  double cost = sumSq(r0);
  for (int iter = 0; iter < 40; ++iter) {
    const int rows = static_cast<int>(obs.size());
    cv::Mat jac(rows, kParams, CV_64F, cv::Scalar(0));
    for (int p = 0; p < kParams; ++p) {
      if (p == 8 && !withLens) continue;
      double x[kParams] = {};
      const double eps = 1e-6;
      x[p] = eps;
      residuals(moved(m, x), obs, radii, scale, r1);
      for (int i = 0; i < rows; ++i) jac.at<double>(i, p) = (r1[i] - r0[i]) / eps;
    }
    const cv::Mat r(rows, 1, CV_64F, r0.data());
    const cv::Mat a = jac.t() * jac;
    const cv::Mat g = jac.t() * r;
    bool improved = false;
    for (int tries = 0; tries < 10 && !improved; ++tries) {
      cv::Mat damped = a.clone();
      for (int p = 0; p < kParams; ++p) {
        damped.at<double>(p, p) += lambda * (a.at<double>(p, p) + 1e-9) + 1e-12;
      }
      cv::Mat step;
      if (!cv::solve(damped, -g, step, cv::DECOMP_CHOLESKY)) {
        lambda *= 10;
        continue;
      }
      const Model next = moved(m, step.ptr<double>());
      residuals(next, obs, radii, scale, r1);
      const double c = sumSq(r1);
      if (c < cost) {
        const double gain = (cost - c) / std::max(cost, 1e-30);
        m = next;
        std::swap(r0, r1);
        cost = c;
        lambda = std::max(lambda / 3, 1e-9);
        improved = true;
        if (gain < 1e-10) return;
      } else {
        lambda *= 4;
      }
    }
    if (!improved) return;
  }
}

// Rifle faces carry a ring line every centerFrame from centerPoint on, the mark's edge being one
// of them; pistol faces every centerFrame from the centre. In mark radii, those beyond the mark.
std::vector<double> ringRadii(const std::string& shotType) {
  std::vector<double> out;
  if (shotType == "Pistol") {
    for (int n = 1; n <= 10; ++n) out.push_back(n * 16 / 59.5);
  } else {
    for (int n = 0; n <= 10; ++n) out.push_back((10.0 * n + 1) / 61);
  }
  std::erase_if(out, [](double r) { return r < 1.04; });
  return out;
}

// The angle between the face's normal and the camera's line of sight to its centre, degrees.
// The foreshortening at the centre alone (the ratio of the homography's two scales there) gives
// it as an arc cosine, which near 0 turns a ratio off by 1.5e-4 into a whole degree. The
// homography's perspective row changes the scale across the face in proportion to the angle's
// sine over the focal length, which is linear in the angle; with the principal point at the
// frame's middle the focal length is the one unknown. Two conditions on the homography
// (the face's axes at right angles and of equal length) give it once the face is turned a few
// degrees; nearer straight they say nothing, and a nominal focal length, the frame's width
// (a lens of 53 degrees across), takes over. Its error there moves the readout by its share of the
// angle.
double viewAngle(const FaceGeometry& g) {
  const cv::Point2d c = g.principal();
  cv::Matx33d h = g.homography * (1 / g.homography(2, 2));
  const auto column = [&](int j) {
    return cv::Vec3d(h(0, j) - c.x * h(2, j), h(1, j) - c.y * h(2, j), h(2, j));
  };
  const cv::Vec3d a1 = column(0), a2 = column(1), a3 = column(2);
  const cv::Vec2d p1(a1[0], a1[1]), p2(a2[0], a2[1]);
  // w = 1 / f^2 from w (p1.p2) + z1 z2 = 0 and w (|p1|^2 - |p2|^2) + z1^2 - z2^2 = 0, with the
  // nominal value as a prior: the conditions' coefficients are about sin^2 of the angle, measured
  // to a few 1e-4, against a prior good to about 60 % in w (30 % in the focal length).
  const double w0 = 1.0 / (static_cast<double>(g.width) * g.width);
  const cv::Vec2d A(p1.dot(p2), p1.dot(p1) - p2.dot(p2));
  const cv::Vec2d B(a1[2] * a2[2], a1[2] * a1[2] - a2[2] * a2[2]);
  const double sigmaA = 3e-4 * p1.dot(p1), sigmaPrior = 0.6 * w0;
  const double dataWeight = 1 / (w0 * w0 * sigmaA * sigmaA),
               priorWeight = 1 / (sigmaPrior * sigmaPrior);
  double w = (-A.dot(B) * dataWeight + w0 * priorWeight) / (A.dot(A) * dataWeight + priorWeight);
  if (!(w > 0.05 * w0)) w = 0.05 * w0;
  const double f = 1 / std::sqrt(w);
  const cv::Vec3d r1(a1[0] / f, a1[1] / f, a1[2]), r2(a2[0] / f, a2[1] / f, a2[2]);
  const cv::Vec3d normal = r1.cross(r2), ray(a3[0] / f, a3[1] / f, a3[2]);
  const double cosine = std::fabs(normal.dot(ray)) / (cv::norm(normal) * cv::norm(ray));
  return std::acos(std::clamp(cosine, 0.0, 1.0)) * 180 / CV_PI;
}

// Puts a model in mark radii into g in face coordinates of straight-on pixels, turned so that
// the picture shows the face unturned at its centre: the homography's Jacobian there, split into
// a stretch and a turn. Sets the mark's radius and the angle too.
void inStraightOnPixels(const Model& m, FaceGeometry& g) {
  const cv::Matx22d a(m.h(0, 0), m.h(0, 1), m.h(1, 0), m.h(1, 1));
  const cv::Vec2d t(m.h(0, 2), m.h(1, 2));
  const double w = m.h(2, 2);
  const cv::Vec2d u0 = t * (1 / w);
  const cv::Matx22d jac =
      (a - cv::Matx21d(u0[0], u0[1]) * cv::Matx12d(m.h(2, 0), m.h(2, 1))) * (1 / w);
  cv::Mat sv, su, svt;
  cv::SVD::compute(cv::Mat(jac), sv, su, svt);
  const double s1 = sv.at<double>(0);
  const cv::Mat turn = su * svt;  // Q: jac = (U S U^T) Q
  const cv::Matx22d q(turn.at<double>(0, 0), turn.at<double>(0, 1), turn.at<double>(1, 0),
                      turn.at<double>(1, 1));
  const cv::Matx22d back = q.t() * (1 / s1);
  const cv::Matx33d toMarkRadii(back(0, 0), back(0, 1), 0, back(1, 0), back(1, 1), 0, 0, 0, 1);
  g.homography = m.h * toMarkRadii;
  g.homography *= 1 / g.homography(2, 2);
  g.k1 = m.k1;
  g.markRadius = s1;
  g.angle = viewAngle(g);
}

}  // namespace

GeometryMeasurement measureGeometry(const cv::Mat& grey, cv::Point2f markCentre, float markRadius,
                                    const std::string& shotType) {
  GeometryMeasurement out;
  FaceGeometry& g = out.measured;
  g.width = grey.cols;
  g.height = grey.rows;
  g.distortionRadius = grey.cols / 2.0;
  if (grey.empty() || grey.type() != CV_8UC1 || markRadius < 20) {
    out.reason = "no aiming mark to measure on";
    return out;
  }
  const double scale = markRadius;  // picture px per mark radius, near enough for the residuals
  Model m;
  m.lens = g;
  m.h = cv::Matx33d(markRadius, 0, markCentre.x, 0, markRadius, markCentre.y, 0, 0, 1);
  const std::vector<double> radii = ringRadii(shotType);
  const double spacing = (shotType == "Pistol" ? 16 / 59.5 : 10.0 / 61);

  const auto markPoints = [&](double window, std::vector<Obs>& obs) {
    for (int i = 0; i < kRays; ++i) {
      const double phi = 2 * CV_PI * i / kRays;
      if (const auto rho = markEdge(grey, m, phi, scale, window)) {
        obs.push_back({m.image({*rho * std::cos(phi), *rho * std::sin(phi)}), -1});
      }
    }
  };

  // The mark alone: an ellipse through its edge is the first model (an affine view of the face).
  std::vector<Obs> obs;
  markPoints(16, obs);
  if (obs.size() < kRays / 2) {
    out.reason = fmt::format("the aiming mark's edge found on {} of {} rays", obs.size(), kRays);
    return out;
  }
  {
    std::vector<cv::Point2f> pts;
    for (const Obs& o : obs)
      pts.emplace_back(static_cast<float>(o.seen.x), static_cast<float>(o.seen.y));
    const cv::RotatedRect e = cv::fitEllipse(pts);
    const double a = e.angle * CV_PI / 180;
    const cv::Matx33d rot(std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1);
    m.h = cv::Matx33d(1, 0, e.center.x, 0, 1, e.center.y, 0, 0, 1) * rot *
          cv::Matx33d(e.size.width / 2.0, 0, 0, 0, e.size.height / 2.0, 0, 0, 0, 1);
  }

  // Ring lines from the mark outwards, a few more each round: the model fitted to the inner ones
  // predicts the outer ones well enough to look for them.
  std::vector<int> counts;
  std::size_t included = std::min<std::size_t>(2, radii.size());
  for (int round = 0;; ++round) {
    obs.clear();
    markPoints(round == 0 ? 8 : 5, obs);
    counts.assign(radii.size(), 0);
    // The first round looks almost a whole ring width about each nominal radius: a face whose
    // lines are printed off the scoring edges (or the inner side of the line on them) still shows
    // them, and the fit's ring offset then carries the later rounds to them.
    const double window = (round == 0 ? 0.45 : 0.2) * spacing;
    for (std::size_t j = 0; j < included; ++j) {
      const double predicted = radii[j] + m.ringShift;
      for (int i = 0; i < kRays; ++i) {
        const double phi = 2 * CV_PI * i / kRays;
        if (const auto rho = ringLine(grey, m, phi, predicted, window, 1 + 5 / scale, scale)) {
          obs.push_back(
              {m.image({*rho * std::cos(phi), *rho * std::sin(phi)}), static_cast<int>(j)});
          ++counts[j];
        }
      }
    }
    // A ring line seen on too few rays is noise or a line the frame cuts off: left out.
    std::erase_if(obs, [&](const Obs& o) {
      return o.ring >= 0 && counts[static_cast<std::size_t>(o.ring)] < kRays * 3 / 10;
    });
    int rings = 0;
    for (std::size_t j = 0; j < included; ++j) rings += counts[j] >= kRays * 3 / 10;
    if (rings == 0) {
      out.reason = "too few ring points: no ring line found beside the aiming mark";
      return out;
    }
    const bool last = included >= radii.size();
    for (int pass = 0; pass < 3; ++pass) {
      fit(m, obs, radii, scale, rings >= 2);
      std::vector<double> r;
      residuals(m, obs, radii, scale, r);
      std::vector<double> a(r.size());
      std::transform(r.begin(), r.end(), a.begin(), [](double v) { return std::fabs(v); });
      std::vector<double> sorted = a;
      std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2),
                       sorted.end());
      const double limit = std::max(0.3, 3 * 1.4826 * sorted[sorted.size() / 2]);
      std::vector<Obs> kept;
      for (std::size_t i = 0; i < obs.size(); ++i) {
        if (a[i] <= limit) kept.push_back(obs[i]);
      }
      if (kept.size() == obs.size()) break;
      obs = std::move(kept);
    }
    if (last) break;
    included = std::min(radii.size(), included + 2);
  }

  std::vector<double> r;
  residuals(m, obs, radii, scale, r);
  g.residual = std::sqrt(sumSq(r) / static_cast<double>(std::max<std::size_t>(1, r.size())));
  std::vector<int> kept(radii.size(), 0);
  for (const Obs& o : obs) {
    if (o.ring < 0) {
      ++g.edgePoints;
    } else {
      ++g.ringPoints;
      ++kept[static_cast<std::size_t>(o.ring)];
    }
  }
  g.rings = static_cast<int>(
      std::count_if(kept.begin(), kept.end(), [](int c) { return c >= kRays * 3 / 10; }));

  inStraightOnPixels(m, g);

  if (g.rings < kMinGeometryRings || g.ringPoints < kMinGeometryRingPoints) {
    out.reason = fmt::format("too few ring points ({} on {} ring lines; at least {} on {})",
                             g.ringPoints, g.rings, kMinGeometryRingPoints, kMinGeometryRings);
    return out;
  }
  if (!(g.residual <= kMaxGeometryResidual)) {
    out.reason =
        fmt::format("residual {:.2f} px above {:.2f} px", g.residual, kMaxGeometryResidual);
    return out;
  }
  if (!std::isfinite(g.markRadius) || !(g.angle < 45) || !(std::fabs(g.k1) < 1)) {
    out.reason = "the fit found no plausible view of the face";
    return out;
  }
  out.geometry = g;
  return out;
}

std::vector<cv::Point2f> findPattern(const cv::Mat& grey) {
  std::vector<cv::Point2f> corners;
  if (grey.empty() || grey.type() != CV_8UC1) return {};
  const cv::Size size(kPatternCornersAcross, kPatternCornersDown);
  if (!cv::findChessboardCorners(
          grey, size, corners,
          cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE | cv::CALIB_CB_FAST_CHECK)) {
    return {};
  }
  cv::cornerSubPix(grey, corners, cv::Size(7, 7), cv::Size(-1, -1),
                   cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 50, 1e-3));
  return corners;
}

bool patternStill(const std::vector<cv::Point2f>& a, const std::vector<cv::Point2f>& b,
                  double tolerance) {
  if (a.empty() || a.size() != b.size()) return false;
  const auto within = [&](bool reversed) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      const cv::Point2f d = a[i] - b[reversed ? b.size() - 1 - i : i];
      if (std::hypot(d.x, d.y) > tolerance) return false;
    }
    return true;
  };
  return within(false) || within(true);
}

namespace {

// The pattern's plane and the lens: a homography from the board (in squares) to the undistorted
// picture and k1, fitted to the corners by Levenberg-Marquardt from OpenCV's homography of the
// corners as seen. Returns the RMS distance of the corners from the model, px.
double fitPattern(const std::vector<cv::Point2f>& corners, Model& m) {
  std::vector<cv::Point2f> board;
  for (int y = 0; y < kPatternCornersDown; ++y) {
    for (int x = 0; x < kPatternCornersAcross; ++x) {
      board.emplace_back(static_cast<float>(x), static_cast<float>(y));
    }
  }
  const cv::Mat h0 = cv::findHomography(board, corners, 0);
  if (h0.empty()) return std::numeric_limits<double>::infinity();
  m.h = cv::Matx33d(h0.ptr<double>());
  m.h *= 1 / m.h(2, 2);
  m.k1 = 0;
  constexpr int kParams = 9;  // the homography moved on the board side, and k1
  const auto moved = [](const Model& base, const double* x) {
    Model out = base;
    out.h = base.h * cv::Matx33d(1 + x[0], x[1], x[2], x[3], 1 + x[4], x[5], x[6], x[7], 1);
    out.k1 = base.k1 + x[8];
    return out;
  };
  const auto residuals = [&](const Model& model, std::vector<double>& out) {
    out.resize(2 * corners.size());
    for (std::size_t i = 0; i < corners.size(); ++i) {
      const cv::Point2d p = model.image(board[i]);
      out[2 * i] = p.x - corners[i].x;
      out[2 * i + 1] = p.y - corners[i].y;
    }
  };
  std::vector<double> r0, r1;
  residuals(m, r0);
  double cost = sumSq(r0), lambda = 1e-3;
  const int rows = static_cast<int>(r0.size());
  for (int iter = 0; iter < 50; ++iter) {
    cv::Mat jac(rows, kParams, CV_64F);
    for (int p = 0; p < kParams; ++p) {
      double x[kParams] = {};
      const double eps = 1e-7;
      x[p] = eps;
      residuals(moved(m, x), r1);
      for (int i = 0; i < rows; ++i) jac.at<double>(i, p) = (r1[i] - r0[i]) / eps;
    }
    const cv::Mat a = jac.t() * jac;
    const cv::Mat g = jac.t() * cv::Mat(rows, 1, CV_64F, r0.data());
    bool improved = false;
    for (int tries = 0; tries < 10 && !improved; ++tries) {
      cv::Mat damped = a.clone();
      for (int p = 0; p < kParams; ++p) damped.at<double>(p, p) *= 1 + lambda;
      cv::Mat step;
      if (!cv::solve(damped, -g, step, cv::DECOMP_SVD)) break;
      const Model next = moved(m, step.ptr<double>());
      residuals(next, r1);
      const double c = sumSq(r1);
      if (c < cost) {
        const double gain = (cost - c) / std::max(cost, 1e-30);
        m = next;
        std::swap(r0, r1);
        cost = c;
        lambda = std::max(lambda / 3, 1e-9);
        improved = true;
        if (gain < 1e-10) iter = 50;
      } else {
        lambda *= 4;
      }
    }
    if (!improved) break;
  }
  return std::sqrt(cost / static_cast<double>(corners.size()));
}

// A circle through points by least squares on x^2 + y^2 + D x + E y + F = 0.
std::optional<std::pair<cv::Point2d, double>> fitCircle(const std::vector<cv::Point2d>& pts) {
  if (pts.size() < 3) return std::nullopt;
  cv::Mat a(static_cast<int>(pts.size()), 3, CV_64F), b(static_cast<int>(pts.size()), 1, CV_64F);
  for (int i = 0; i < a.rows; ++i) {
    const cv::Point2d& p = pts[static_cast<std::size_t>(i)];
    a.at<double>(i, 0) = p.x;
    a.at<double>(i, 1) = p.y;
    a.at<double>(i, 2) = 1;
    b.at<double>(i) = -(p.x * p.x + p.y * p.y);
  }
  cv::Mat x;
  if (!cv::solve(a, b, x, cv::DECOMP_SVD)) return std::nullopt;
  const cv::Point2d c(-x.at<double>(0) / 2, -x.at<double>(1) / 2);
  const double rr = c.x * c.x + c.y * c.y - x.at<double>(2);
  if (!(rr > 0)) return std::nullopt;
  return std::pair{c, std::sqrt(rr)};
}

}  // namespace

GeometryMeasurement geometryFromPattern(const std::vector<cv::Point2f>& corners,
                                        const cv::Mat& faceGrey, cv::Point2f markCentre,
                                        float markRadius) {
  GeometryMeasurement out;
  FaceGeometry& g = out.measured;
  g.width = faceGrey.cols;
  g.height = faceGrey.rows;
  g.distortionRadius = faceGrey.cols / 2.0;
  if (corners.size() != static_cast<std::size_t>(kPatternCornersAcross * kPatternCornersDown)) {
    out.reason = fmt::format("the printed pattern ({} x {} inner corners) not found in view",
                             kPatternCornersAcross, kPatternCornersDown);
    return out;
  }
  if (faceGrey.empty() || faceGrey.type() != CV_8UC1 || markRadius < 20) {
    out.reason = "no aiming mark to measure on";
    return out;
  }
  Model m;
  m.lens = g;
  const double patternResidual = fitPattern(corners, m);
  g.patternCorners = static_cast<int>(corners.size());
  g.residual = patternResidual;
  if (!(patternResidual <= kMaxPatternResidual)) {
    out.reason = fmt::format("the pattern's residual {:.2f} px above {:.2f} px", patternResidual,
                             kMaxPatternResidual);
    return out;
  }
  if (!(std::fabs(m.k1) < 1)) {
    out.reason = "the fit found no plausible view of the pattern";
    return out;
  }

  // The mark on the pattern's plane: its picture's centre and radius taken onto the plane, then
  // its edge measured along rays of that plane and a circle fitted there, twice over.
  FaceGeometry lens = g;
  lens.k1 = m.k1;
  const cv::Matx33d toBoard = m.h.inv();
  const cv::Point2d centre = apply(toBoard, lens.undistort(markCentre));
  const cv::Point2d across =
      apply(toBoard, lens.undistort({markCentre.x + markRadius, markCentre.y}));
  const double boardRadius = std::hypot(across.x - centre.x, across.y - centre.y);
  m.h = m.h * cv::Matx33d(boardRadius, 0, centre.x, 0, boardRadius, centre.y, 0, 0, 1);
  const double scale = markRadius;
  std::vector<cv::Point2d> edge;
  std::vector<double> misfit;
  for (int round = 0; round < 3; ++round) {
    edge.clear();
    for (int i = 0; i < kRays; ++i) {
      const double phi = 2 * CV_PI * i / kRays;
      if (const auto rho = markEdge(faceGrey, m, phi, scale, round == 0 ? 16 : 6)) {
        edge.emplace_back(*rho * std::cos(phi), *rho * std::sin(phi));
      }
    }
    if (edge.size() < kRays / 2) {
      out.reason = fmt::format("the aiming mark's edge found on {} of {} rays", edge.size(), kRays);
      return out;
    }
    auto circle = fitCircle(edge);
    if (!circle) {
      out.reason = "the aiming mark's edge is no circle on the pattern's plane";
      return out;
    }
    // Points off the circle by more than three times their spread (a speck, a hair) are left out.
    misfit.clear();
    for (const cv::Point2d& p : edge) {
      misfit.push_back(std::hypot(p.x - circle->first.x, p.y - circle->first.y) - circle->second);
    }
    std::vector<double> spread(misfit.size());
    std::transform(misfit.begin(), misfit.end(), spread.begin(),
                   [](double v) { return std::fabs(v); });
    std::nth_element(spread.begin(), spread.begin() + static_cast<long>(spread.size() / 2),
                     spread.end());
    const double limit = std::max(0.3 / scale, 3 * 1.4826 * spread[spread.size() / 2]);
    std::vector<cv::Point2d> kept;
    for (std::size_t i = 0; i < edge.size(); ++i) {
      if (std::fabs(misfit[i]) <= limit) kept.push_back(edge[i]);
    }
    if (kept.size() >= kRays / 2 && kept.size() < edge.size()) {
      if (const auto refit = fitCircle(kept)) circle = refit;
      edge = std::move(kept);
    }
    misfit.clear();
    for (const cv::Point2d& p : edge) {
      misfit.push_back((std::hypot(p.x - circle->first.x, p.y - circle->first.y) - circle->second) *
                       scale);
    }
    const auto& [c, rho] = *circle;
    m.h = m.h * cv::Matx33d(rho, 0, c.x, 0, rho, c.y, 0, 0, 1);
  }
  g.edgePoints = static_cast<int>(edge.size());
  // The residual covers the pattern's corners and the mark's edge alike.
  g.residual = std::sqrt(
      (patternResidual * patternResidual * static_cast<double>(corners.size()) + sumSq(misfit)) /
      static_cast<double>(corners.size() + misfit.size()));
  inStraightOnPixels(m, g);
  if (!(g.residual <= kMaxPatternResidual)) {
    out.reason = fmt::format("residual {:.2f} px above {:.2f} px", g.residual, kMaxPatternResidual);
    return out;
  }
  if (!std::isfinite(g.markRadius) || !(g.angle < 45)) {
    out.reason = "the fit found no plausible view of the face";
    return out;
  }
  out.geometry = g;
  return out;
}

bool geometryMatches(const FaceGeometry& g, float centerX, float centerY) {
  const cv::Point2d c = g.centre();
  return std::hypot(c.x - centerX, c.y - centerY) <= 0.5;
}

cv::Point2f scoringPoint(const FaceGeometry* g, cv::Point2f hit, float centerX, float centerY) {
  if (!g || !geometryMatches(*g, centerX, centerY)) return hit;
  const cv::Point2d f = g->toFace(hit);
  return {centerX + static_cast<float>(f.x), centerY + static_cast<float>(f.y)};
}

std::string encodeGeometry(const FaceGeometry& g) {
  nlohmann::ordered_json j;
  j["width"] = g.width;
  j["height"] = g.height;
  nlohmann::json h = nlohmann::json::array();
  for (int i = 0; i < 9; ++i) h.push_back(g.homography.val[i]);
  j["homography"] = h;
  j["k1"] = g.k1;
  j["distortion_radius"] = g.distortionRadius;
  j["mark_radius"] = g.markRadius;
  j["residual_px"] = g.residual;
  j["angle_deg"] = g.angle;
  j["edge_points"] = g.edgePoints;
  j["ring_points"] = g.ringPoints;
  j["rings"] = g.rings;
  if (g.patternCorners > 0) j["pattern_corners"] = g.patternCorners;
  return j.dump(2) + "\n";
}

common::Result<FaceGeometry> decodeGeometry(std::string_view text) {
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return common::Fail("not a JSON object");
  FaceGeometry g;
  const auto number = [&](const char* key, double& v) -> bool {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return false;
    v = it->get<double>();
    return std::isfinite(v);
  };
  const auto integer = [&](const char* key, int& v) -> bool {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return false;
    const auto x = it->get<std::int64_t>();
    if (x < 0 || x > 100000) return false;
    v = static_cast<int>(x);
    return true;
  };
  for (const char* key : {"width", "height", "edge_points", "ring_points", "rings"}) {
    int v = 0;
    if (!integer(key, v)) return common::Fail(fmt::format("\"{}\" missing or not a count", key));
  }
  integer("width", g.width);
  integer("height", g.height);
  integer("edge_points", g.edgePoints);
  integer("ring_points", g.ringPoints);
  integer("rings", g.rings);
  if (j.contains("pattern_corners") && !integer("pattern_corners", g.patternCorners))
    return common::Fail("\"pattern_corners\" not a count");
  if (g.width < 2 || g.height < 2) return common::Fail("no frame size");
  const auto h = j.find("homography");
  if (h == j.end() || !h->is_array() || h->size() != 9)
    return common::Fail("\"homography\" is not 9 numbers");
  for (int i = 0; i < 9; ++i) {
    const auto& v = (*h)[static_cast<std::size_t>(i)];
    if (!v.is_number() || !std::isfinite(v.get<double>()))
      return common::Fail("\"homography\" is not 9 numbers");
    g.homography.val[i] = v.get<double>();
  }
  for (const auto& [key, v] :
       {std::pair{"k1", &g.k1}, std::pair{"distortion_radius", &g.distortionRadius},
        std::pair{"mark_radius", &g.markRadius}, std::pair{"residual_px", &g.residual},
        std::pair{"angle_deg", &g.angle}}) {
    if (!number(key, *v)) return common::Fail(fmt::format("\"{}\" missing or not a number", key));
  }
  if (!(g.markRadius > 0) || !(g.distortionRadius > 0) || !(std::fabs(g.k1) < 1))
    return common::Fail("values out of range");
  const double det = cv::determinant(g.homography);
  if (!std::isfinite(det) || std::fabs(det) < 1e-12) return common::Fail("singular homography");
  return g;
}

}  // namespace brevakt::detect
