#include "detect/hit_dispatch.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "detect/scoring.h"

namespace brevakt::detect {
namespace {

std::int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr auto kShotCacheLifetime = std::chrono::seconds(3);

}  // namespace

std::string shotKey(const ShotEvent& event) {
  return fmt::format("{}_{}", event.gunId, event.seq);
}

HitDispatch::HitDispatch(const Calibration& calibration, shottings::FloatList& records,
                         cache::Cache<resultPoint>& shotCache, AddResult addResult,
                         PublishScore publish)
    : calibration_(calibration),
      records_(records),
      shotCache_(shotCache),
      addResult_(std::move(addResult)),
      publish_(std::move(publish)) {}

void HitDispatch::scored(const ShotEvent& event, float x, float y, float s) {
  // Outside ring 1 (500) counts as 0 in the records.
  records_.append(s >= 11.0f ? 0.0 : static_cast<double>(s));
  const float dx = x - calibration_.centerPointX.load();
  const float dy = y - calibration_.centerPointY.load();
  addResult_(event.gunId, event.seq, s, dx, dy);
  publish_(event.gunId, s, dx, dy, unixSeconds());
  shotCache_.Set(shotKey(event), resultPoint{s, dx, dy}, kShotCacheLifetime);
}

void HitDispatch::missed(const ShotEvent& event) {
  records_.append(0.0);
  addResult_(event.gunId, event.seq, kScoreNoHit, kScoreNoHit, kScoreNoHit);
  publish_(event.gunId, kScoreNoHit, kScoreNoHit, kScoreNoHit, unixSeconds());
}

void HitDispatch::repeated(const ShotEvent& event, const resultPoint& p) {
  std::printf("Value is {%s %s %s}\n", fmt::format("{}", p.r).c_str(),
              fmt::format("{}", p.x).c_str(), fmt::format("{}", p.y).c_str());
  std::fflush(stdout);
  addResult_(event.gunId, event.seq, p.r, p.x, p.y);
}

}  // namespace brevakt::detect
