// Scoring accuracy on synthetic target faces: the centre is calibrated from a face without hits,
// then single shots at random positions are searched for and scored as the target does, and
// compared with the ground truth (true centre, true ring geometry). Both modes run side by side on
// the same frames: as specified, and with precise scoring (sub-pixel mark and hit refinement).
//   detect_accuracy [--shots N] [--faces F] [--seed S] [--clean] [--misses]
// --misses lists every shot that precise scoring puts in the wrong ring, with its error parts.
#include <spdlog/spdlog.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <opencv2/imgproc.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "detect/allocator.h"
#include "detect/camera_loop.h"
#include "detect/center.h"
#include "detect/refine.h"
#include "detect/scoring.h"
#include "synth/target_render.h"

namespace {

int ring(float score) {
  return score >= 11 ? 0 : static_cast<int>(score);
}

// The error of one shot split into its parts, each as the distance error (px, at the true ring
// scale) that it alone would make: the calibrated centre, the calibrated ring width (radius of the
// aiming mark) and the hit position. Each part is also scored on its own with the others exact, so
// that the misses can be put down to the part that causes them.
struct Part {
  std::vector<double> errors;  // signed, px
  int wrongTenth = 0, wrongRing = 0;
};

struct Stats {
  int shots = 0, found = 0, exactTenth = 0, rightRing = 0;
  int farFromEdge = 0, farFromEdgeRightRing = 0;
  int unrefined = 0;  // precise: hits whose refinement was not trusted, scored as found
  std::vector<double> centreErrors, hitErrors, ringWidthErrors;
  Part centre, radius, hit, total;
};

using Clock = std::chrono::steady_clock;
double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / static_cast<double>(v.size());
}

}  // namespace

int main(int argc, char** argv) {
  int shots = 1000, faces = 20;
  unsigned seed = 7;
  bool clean = false, listMisses = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--clean")
      clean = true;
    else if (a == "--misses")
      listMisses = true;
    else if (i + 1 < argc && a == "--shots")
      shots = std::atoi(argv[++i]);
    else if (i + 1 < argc && a == "--faces")
      faces = std::atoi(argv[++i]);
    else if (i + 1 < argc && a == "--seed")
      seed = static_cast<unsigned>(std::atoi(argv[++i]));
    else {
      std::fprintf(
          stderr,
          "usage: detect_accuracy [--shots N] [--faces F] [--seed S] [--clean] [--misses]\n");
      return 2;
    }
  }
  brevakt::detect::tuneAllocatorForFrames();
  spdlog::set_level(spdlog::level::off);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> offset(-30, 30), unit(0, 1);

  Stats modes[2];  // 0: as specified, 1: precise
  Clock::duration chain{}, spotRefine{}, centreChain{}, markRefine{};
  int examined = 0, calibrations = 0;
  const int perFace = (shots + faces - 1) / faces;
  for (int f = 0; f < faces; ++f) {
    brevakt::synth::Scene face;
    face.shotType = f % 2 ? "Pistol" : "Rifle";
    face.centerX = 640 + offset(rng);
    face.centerY = 400 + offset(rng);
    face.markRadius = 110 + 20 * unit(rng);
    if (!clean) {
      face.noiseSigma = 1 + 5 * unit(rng);
      face.blur = (f % 3) * 2 + 1;  // 1 (none), 3, 5
      face.brightness = 0.9 + 0.2 * unit(rng);
      face.seed = rng();
    }
    cv::Mat faceGrey;
    cv::cvtColor(brevakt::synth::render(face), faceGrey, cv::COLOR_BGR2GRAY);
    const brevakt::detect::RingGeometry truth =
        brevakt::detect::ringGeometry(face.markRadius, face.shotType);
    const bool rifle = face.shotType == "Rifle";

    brevakt::detect::Calibration cals[2];
    for (int m = 0; m < 2; ++m) {
      auto& cal = cals[m];
      cal.shotType.store(face.shotType);
      brevakt::shottings::Values shared;
      std::ostringstream quiet;
      brevakt::detect::DetectionFiles files(".", cal, shared, quiet);
      files.config = brevakt::detect::kDefaultConfig;
      brevakt::detect::CenterDetection detection(cal, files, shared, nullptr, {});
      detection.setPrecise(m == 1);
      const auto t0 = Clock::now();
      const auto centre = detection.detectCenter(faceGrey);
      (m == 1 ? markRefine : centreChain) += Clock::now() - t0;
      cal.centerPointX = centre.x;
      cal.centerPointY = centre.y;
      modes[m].centreErrors.push_back(std::hypot(centre.x - face.centerX, centre.y - face.centerY));
      modes[m].ringWidthErrors.push_back(100.0 * (cal.centerFrame - truth.centerFrame) /
                                         truth.centerFrame);
    }
    ++calibrations;

    const float outer = rifle ? truth.centerPoint + 10 * truth.centerFrame : 10 * truth.centerFrame;
    for (int s = 0; s < perFace && modes[0].shots < shots; ++s) {
      // Uniform over the scoring area and a little beyond it.
      const float r = (outer + 10) * std::sqrt(unit(rng)), a = 6.2831853f * unit(rng);
      brevakt::synth::Scene shot = face;
      shot.hits = {{face.centerX + r * std::cos(a), face.centerY + r * std::sin(a), 18}};
      shot.seed = face.seed + 1 + static_cast<std::uint64_t>(s);
      const auto& h = shot.hits[0];
      const float d = brevakt::detect::checkDistance(h.x, h.y, face.centerX, face.centerY);
      const float expected =
          rifle ? brevakt::detect::distanceToRifleSocre(d, truth.centerPoint, truth.centerFrame)
                : brevakt::detect::distanceToPistolSocre(d, truth.centerFrame);
      // Distance to the nearest ring edge, to tell measurement noise from real misses.
      const float base = rifle ? truth.centerPoint : 0.0f;
      const float k = std::round((d - base) / truth.centerFrame);
      const float edge = std::fabs(d - (base + k * truth.centerFrame));

      const cv::Mat frame = brevakt::synth::render(shot);
      for (int m = 0; m < 2; ++m) {
        auto& st = modes[m];
        const auto& cal = cals[m];
        cv::Mat mask, grey;
        const auto t0 = Clock::now();
        brevakt::detect::hitMask(frame, grey, mask);
        auto hit = brevakt::detect::checkResult(mask, 5, 110, cal.centerPointX, cal.centerPointY);
        const auto t1 = Clock::now();
        if (hit) {
          const cv::Point2f found = *hit;
          *hit = brevakt::detect::scoredHit(found, grey, mask, 110, m == 1);
          st.unrefined += m == 1 && *hit == found;
        }
        if (m == 0) {
          chain += t1 - t0;
          ++examined;
        } else {
          spotRefine += Clock::now() - t1;
        }
        ++st.shots;
        if (!hit) continue;
        ++st.found;
        st.hitErrors.push_back(std::hypot(hit->x - h.x, hit->y - h.y));
        const float measured =
            brevakt::detect::checkDistance(hit->x, hit->y, cal.centerPointX, cal.centerPointY);
        const float got = brevakt::detect::distanceToSocre(measured, cal);
        st.exactTenth += got == expected;
        st.rightRing += ring(got) == ring(expected);
        // Every ring edge scales with the ring width, so a width read wrong by a share q moves a
        // hit at distance d by d * q on the face's true scale.
        const double scale = truth.centerFrame / cal.centerFrame;
        const auto trueScore = [&](float dist) {
          return rifle ? brevakt::detect::distanceToRifleSocre(dist, truth.centerPoint,
                                                               truth.centerFrame)
                       : brevakt::detect::distanceToPistolSocre(dist, truth.centerFrame);
        };
        const auto count = [&](Part& part, double error, float score) {
          part.errors.push_back(error);
          part.wrongTenth += score != expected;
          part.wrongRing += ring(score) != ring(expected);
        };
        const float byCentre =
            brevakt::detect::checkDistance(h.x, h.y, cal.centerPointX, cal.centerPointY);
        const float byHit =
            brevakt::detect::checkDistance(hit->x, hit->y, face.centerX, face.centerY);
        count(st.centre, byCentre - d, trueScore(byCentre));
        count(st.radius, d * scale - d, brevakt::detect::distanceToSocre(d, cal));
        count(st.hit, byHit - d, trueScore(byHit));
        count(st.total, measured * scale - d, got);
        if (listMisses && m == 1 && ring(got) != ring(expected)) {
          std::printf(
              "miss: face %d %s blur %d noise %.1f, d %.2f px, %.2f px from an edge, scored %.1f "
              "for %.1f; centre %+.3f, radius %+.3f, hit %+.3f (%+.3f, %+.3f) px\n",
              f, face.shotType.c_str(), face.blur, face.noiseSigma, d, edge, got, expected,
              st.centre.errors.back(), st.radius.errors.back(), st.hit.errors.back(), hit->x - h.x,
              hit->y - h.y);
        }
        if (edge > 2) {
          ++st.farFromEdge;
          st.farFromEdgeRightRing += ring(got) == ring(expected);
        }
      }
    }
  }
  const auto pct = [](int a, int b) { return b ? 100.0 * a / b : 0.0; };
  std::printf("frames: %s, %d faces (rifle and pistol), %d shots\n",
              clean ? "clean" : "noise 1-6, blur none/3/5, brightness 0.9-1.1", faces,
              modes[0].shots);
  std::printf("%-32s %18s %18s\n", "", "as specified", "precise");
  const auto row = [&](const char* name, double a, double b, const char* unitText) {
    std::printf("%-32s %16.2f %s %16.2f %s\n", name, a, unitText, b, unitText);
  };
  const Stats &a = modes[0], &b = modes[1];
  row("hit found", pct(a.found, a.shots), pct(b.found, b.shots), "%");
  std::printf("%-32s %18s %16d\n", "hits not refined (fallback)", "-", b.unrefined);
  row("scored to the exact tenth", pct(a.exactTenth, a.shots), pct(b.exactTenth, b.shots), "%");
  row("in the right ring", pct(a.rightRing, a.shots), pct(b.rightRing, b.shots), "%");
  row("right ring, >2 px from an edge", pct(a.farFromEdgeRightRing, a.farFromEdge),
      pct(b.farFromEdgeRightRing, b.farFromEdge), "%");
  row("centre error mean", mean(a.centreErrors), mean(b.centreErrors), "px");
  row("centre error p95", percentile(a.centreErrors, 0.95), percentile(b.centreErrors, 0.95), "px");
  row("centre error max", percentile(a.centreErrors, 1), percentile(b.centreErrors, 1), "px");
  const auto absMean = [](const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += std::fabs(x);
    return v.empty() ? 0 : s / static_cast<double>(v.size());
  };
  row("ring width error mean", mean(a.ringWidthErrors), mean(b.ringWidthErrors), "%");
  row("ring width error mean |.|", absMean(a.ringWidthErrors), absMean(b.ringWidthErrors), "%");
  row("ring width error min", percentile(a.ringWidthErrors, 0), percentile(b.ringWidthErrors, 0),
      "%");
  row("ring width error max", percentile(a.ringWidthErrors, 1), percentile(b.ringWidthErrors, 1),
      "%");
  row("hit position error mean", mean(a.hitErrors), mean(b.hitErrors), "px");
  row("hit position error p95", percentile(a.hitErrors, 0.95), percentile(b.hitErrors, 0.95), "px");
  row("hit position error max", percentile(a.hitErrors, 1), percentile(b.hitErrors, 1), "px");
  std::printf(
      "error parts (px at the true scale): mean / mean |.| / max |.|, and the shots that "
      "part alone scores wrong (tenth, ring)\n");
  const auto partRow = [&](const char* name, const Part Stats::*part) {
    const auto cell = [](const Part& p) {
      double s = 0, sa = 0, mx = 0;
      for (double e : p.errors) {
        s += e;
        sa += std::fabs(e);
        mx = std::max(mx, std::fabs(e));
      }
      const double n = p.errors.empty() ? 1 : static_cast<double>(p.errors.size());
      char buf[96];
      std::snprintf(buf, sizeof buf, "%+.3f/%.3f/%.2f (%d, %d)", s / n, sa / n, mx, p.wrongTenth,
                    p.wrongRing);
      return std::string(buf);
    };
    std::printf("  %-30s %32s %32s\n", name, cell(a.*part).c_str(), cell(b.*part).c_str());
  };
  partRow("centre", &Stats::centre);
  partRow("ring width (mark radius)", &Stats::radius);
  partRow("hit position", &Stats::hit);
  partRow("all together", &Stats::total);
  const double chainMs = ms(chain) / examined, refineMs = ms(spotRefine) / examined;
  std::printf("examined frame: detection chain %.3f ms, hit refinement +%.3f ms (+%.1f %%)\n",
              chainMs, refineMs, 100 * refineMs / chainMs);
  const double centreMs = ms(centreChain) / calibrations, markMs = ms(markRefine) / calibrations;
  std::printf("calibration: centre detection %.3f ms, with mark refinement %.3f ms (+%.1f %%)\n",
              centreMs, markMs, 100 * (markMs - centreMs) / centreMs);
  return 0;
}
