#include "synth/target_render.h"

#include <cmath>
#include <opencv2/imgproc.hpp>

#include "common/json_writer.h"
#include "detect/center.h"
#include "detect/scoring.h"

namespace brevakt::synth {

cv::Mat render(const Scene& s) {
  cv::Mat grey(s.height, s.width, CV_8UC1, cv::Scalar(s.face));
  // Sub-pixel drawing: 4 fractional bits.
  constexpr int kShift = 4;
  const auto pt = [](float x, float y) {
    return cv::Point(static_cast<int>(std::lround(x * 16)), static_cast<int>(std::lround(y * 16)));
  };
  const auto len = [](float r) { return static_cast<int>(std::lround(r * 16)); };

  cv::circle(grey, pt(s.centerX, s.centerY), len(s.markRadius), cv::Scalar(s.mark), cv::FILLED,
             cv::LINE_AA, kShift);
  const bool rifle = s.shotType == "Rifle";
  const brevakt::detect::RingGeometry g = brevakt::detect::ringGeometry(s.markRadius, s.shotType);
  for (int j = 0; j <= 10; ++j) {
    const float r = rifle ? static_cast<float>(j) * g.centerFrame + g.centerPoint
                          : static_cast<float>(j) * g.centerFrame;
    if (r <= 0) continue;
    const int value = r < s.markRadius - 2 ? s.markRingLine : s.ringLine;
    cv::circle(grey, pt(s.centerX, s.centerY), len(r), cv::Scalar(value), 1, cv::LINE_AA, kShift);
  }
  for (const Hit& h : s.hits) {
    cv::circle(grey, pt(h.x, h.y), len(h.radius), cv::Scalar(s.spot), cv::FILLED, cv::LINE_AA,
               kShift);
  }
  if (s.blur > 1) cv::GaussianBlur(grey, grey, cv::Size(s.blur | 1, s.blur | 1), 0);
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
  }
  return {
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
      {"brightness", s.brightness},
      {"hits", hits}};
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
  s.brightness = j.value("brightness", s.brightness);
  for (const auto& h : j.value("hits", nlohmann::json::array())) {
    s.hits.push_back({h.value("x", 0.0f), h.value("y", 0.0f), h.value("radius", 18.0f)});
  }
  return s;
}

}  // namespace brevakt::synth
