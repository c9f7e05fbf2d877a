// Scoring accuracy on synthetic target faces: the centre is calibrated from a face without hits,
// then single shots at random positions are searched for and scored as the target does, and
// compared with the ground truth (true centre, true ring geometry).
//   detect_accuracy [--shots N] [--faces F] [--seed S] [--clean]
#include <spdlog/spdlog.h>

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
#include "detect/scoring.h"
#include "synth/target_render.h"

namespace {

int ring(float score) {
  return score >= 11 ? 0 : static_cast<int>(score);
}

struct Stats {
  int shots = 0, found = 0, exactTenth = 0, rightRing = 0;
  int farFromEdge = 0, farFromEdgeRightRing = 0;
  std::vector<double> centreErrors, hitErrors, ringWidthErrors;
};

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
  bool clean = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--clean")
      clean = true;
    else if (i + 1 < argc && a == "--shots")
      shots = std::atoi(argv[++i]);
    else if (i + 1 < argc && a == "--faces")
      faces = std::atoi(argv[++i]);
    else if (i + 1 < argc && a == "--seed")
      seed = static_cast<unsigned>(std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: detect_accuracy [--shots N] [--faces F] [--seed S] [--clean]\n");
      return 2;
    }
  }
  brevakt::detect::tuneAllocatorForFrames();
  spdlog::set_level(spdlog::level::off);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> offset(-30, 30), unit(0, 1);

  Stats st;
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
    brevakt::detect::Calibration cal;
    cal.shotType.store(face.shotType);
    brevakt::shottings::Values shared;
    std::ostringstream quiet;
    brevakt::detect::DetectionFiles files(".", cal, shared, quiet);
    files.config = brevakt::detect::kDefaultConfig;
    brevakt::detect::CenterDetection detection(cal, files, shared, nullptr, {});
    cv::Mat grey;
    cv::cvtColor(brevakt::synth::render(face), grey, cv::COLOR_BGR2GRAY);
    const auto centre = detection.detectCenter(grey);
    cal.centerPointX = centre.x;
    cal.centerPointY = centre.y;
    st.centreErrors.push_back(std::hypot(centre.x - face.centerX, centre.y - face.centerY));

    const brevakt::detect::RingGeometry truth =
        brevakt::detect::ringGeometry(face.markRadius, face.shotType);
    st.ringWidthErrors.push_back(100.0 * (cal.centerFrame - truth.centerFrame) / truth.centerFrame);
    const bool rifle = face.shotType == "Rifle";
    const float outer = rifle ? truth.centerPoint + 10 * truth.centerFrame : 10 * truth.centerFrame;
    for (int s = 0; s < perFace && st.shots < shots; ++s) {
      // Uniform over the scoring area and a little beyond it.
      const float r = (outer + 10) * std::sqrt(unit(rng)), a = 6.2831853f * unit(rng);
      brevakt::synth::Scene shot = face;
      shot.hits = {{face.centerX + r * std::cos(a), face.centerY + r * std::sin(a), 18}};
      const auto& h = shot.hits[0];
      const float d = brevakt::detect::checkDistance(h.x, h.y, face.centerX, face.centerY);
      const float expected =
          rifle ? brevakt::detect::distanceToRifleSocre(d, truth.centerPoint, truth.centerFrame)
                : brevakt::detect::distanceToPistolSocre(d, truth.centerFrame);
      // Distance to the nearest ring edge, to tell measurement noise from real misses.
      const float base = rifle ? truth.centerPoint : 0.0f;
      const float k = std::round((d - base) / truth.centerFrame);
      const float edge = std::fabs(d - (base + k * truth.centerFrame));

      cv::Mat frame = brevakt::synth::render(shot), mask;
      cv::Mat grey;
      brevakt::detect::hitMask(frame, grey, mask);
      const auto hit =
          brevakt::detect::checkResult(mask, 5, 110, cal.centerPointX, cal.centerPointY);
      ++st.shots;
      if (!hit) continue;
      ++st.found;
      st.hitErrors.push_back(std::hypot(hit->x - h.x, hit->y - h.y));
      const float got = brevakt::detect::distanceToSocre(
          brevakt::detect::checkDistance(hit->x, hit->y, cal.centerPointX, cal.centerPointY), cal);
      st.exactTenth += got == expected;
      st.rightRing += ring(got) == ring(expected);
      if (edge > 2) {
        ++st.farFromEdge;
        st.farFromEdgeRightRing += ring(got) == ring(expected);
      }
    }
  }
  const auto pct = [](int a, int b) { return b ? 100.0 * a / b : 0.0; };
  std::printf("frames: %s, %d faces (rifle and pistol), %d shots\n",
              clean ? "clean" : "noise 1-6, blur none/3/5, brightness 0.9-1.1", faces, st.shots);
  std::printf("hit found:                 %6.2f %%\n", pct(st.found, st.shots));
  std::printf("scored to the exact tenth: %6.2f %%\n", pct(st.exactTenth, st.shots));
  std::printf("in the right ring:         %6.2f %%\n", pct(st.rightRing, st.shots));
  std::printf("right ring, >2 px from an edge: %6.2f %% of %d\n",
              pct(st.farFromEdgeRightRing, st.farFromEdge), st.farFromEdge);
  std::printf("centre error px:  mean %.2f  p95 %.2f  max %.2f\n", mean(st.centreErrors),
              percentile(st.centreErrors, 0.95), percentile(st.centreErrors, 1.0));
  std::printf("ring width error %%:  mean %.2f  min %.2f  max %.2f\n", mean(st.ringWidthErrors),
              percentile(st.ringWidthErrors, 0), percentile(st.ringWidthErrors, 1.0));
  std::printf("hit position error px:  mean %.2f  p95 %.2f  max %.2f\n", mean(st.hitErrors),
              percentile(st.hitErrors, 0.95), percentile(st.hitErrors, 1.0));
  return 0;
}
