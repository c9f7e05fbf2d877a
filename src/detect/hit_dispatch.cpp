/*
 * Passes the outcome of each shot event on to the records, the gun's result, the score report, the
 * shot cache and the journal. A scored hit reaches all five, a miss skips the cache, a repeat only
 * answers the gun and is journaled, and an unseen shot is journaled alone. The journal comes last
 * each time, but the time it stores is taken on entry. Scale, centre and shot type are read from
 * the shared calibration at the moment of use.
 */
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

// The calibration, records, cache and journal are kept by reference or pointer, so they must
// outlive this object; the two callbacks are owned.
HitDispatch::HitDispatch(const Calibration& calibration, shottings::FloatList& records,
                         cache::Cache<resultPoint>& shotCache, AddResult addResult,
                         PublishScore publish, ShotJournal* journal)
    : calibration_(calibration),
      records_(records),
      shotCache_(shotCache),
      addResult_(std::move(addResult)),
      publish_(std::move(publish)),
      journal_(journal) {}

shottings::ShotMark HitDispatch::mark(std::optional<float> dx, std::optional<float> dy,
                                      const std::string& picture) const {
  shottings::ShotMark m{.shotType = calibration_.shotType.load(), .picture = picture};
  const float centerFrame = calibration_.centerFrame.load();
  // Millimetres need both offsets and a positive centerFrame as the scale. Otherwise xMm and yMm
  // stay as ShotMark initialises them, and the mark still carries shot type and picture.
  if (dx && dy && centerFrame > 0) {
    m.xMm = toMillimetres(*dx, centerFrame, m.shotType);
    m.yMm = toMillimetres(*dy, centerFrame, m.shotType);
  }
  return m;
}

void HitDispatch::journalOutcome(std::chrono::system_clock::time_point time,
                                 JournalEntry::Kind kind, const ShotEvent& event,
                                 std::optional<float> dx, std::optional<float> dy, float score,
                                 const std::string& picture) {
  if (!journal_) return;
  journal_->record(JournalEntry{.time = time,
                                .kind = kind,
                                .gunId = event.gunId,
                                .seq = event.seq,
                                .shotType = calibration_.shotType.load(),
                                .centerFrame = calibration_.centerFrame.load(),
                                .dx = dx,
                                .dy = dy,
                                .score = score,
                                .picture = picture,
                                .cause = {}});
}

void HitDispatch::scored(const ShotEvent& event, float x, float y, float s,
                         const std::string& picture) {
  // The journal's time is when the outcome was known, not when the broker confirmed it.
  const auto time = std::chrono::system_clock::now();
  // Offsets are in image pixels from the calibrated centre: x = 330 with the centre at 320 gives
  // dx = 10, and a positive dy lies below the centre.
  const float dx = x - calibration_.centerPointX.load();
  const float dy = y - calibration_.centerPointY.load();
  // Outside ring 1 (500) counts as 0 in the records.
  records_.append(s >= 11.0f ? 0.0 : static_cast<double>(s), mark(dx, dy, picture));
  // From here on the score goes out unchanged: s = 500 is 0.0 in the records but 500 for the gun,
  // the report, the cache and the journal.
  addResult_(event.gunId, event.seq, s, dx, dy);
  publish_(event.gunId, s, dx, dy, unixSeconds());
  // Stores the offsets rather than the position, so a repeat gets the same answer even if the
  // calibration's centre has moved since.
  shotCache_.Set(shotKey(event), resultPoint{s, dx, dy}, kShotCacheLifetime);
  journalOutcome(time, JournalEntry::Kind::Scored, event, dx, dy, s, picture);
}

void HitDispatch::missed(const ShotEvent& event) {
  const auto time = std::chrono::system_clock::now();
  records_.append(0.0, mark(std::nullopt, std::nullopt, {}));
  // kScoreNoHit stands in for the offsets as well as the score, because these callbacks take plain
  // floats. The records mark and the journal entry leave the offsets absent instead.
  addResult_(event.gunId, event.seq, kScoreNoHit, kScoreNoHit, kScoreNoHit);
  publish_(event.gunId, kScoreNoHit, kScoreNoHit, kScoreNoHit, unixSeconds());
  journalOutcome(time, JournalEntry::Kind::Missed, event, std::nullopt, std::nullopt, kScoreNoHit,
                 {});
}

void HitDispatch::repeated(const ShotEvent& event, const resultPoint& p) {
  const auto time = std::chrono::system_clock::now();
  std::printf("Value is {%s %s %s}\n", fmt::format("{}", p.r).c_str(),
              fmt::format("{}", p.x).c_str(), fmt::format("{}", p.y).c_str());
  // Pushes the line out at once even when stdout is a pipe or file, where it would otherwise sit
  // in the buffer.
  std::fflush(stdout);
  // Sends the cached values as they are. The records and the report already have this shot from
  // scored(), and adding it again would count it twice.
  addResult_(event.gunId, event.seq, p.r, p.x, p.y);
  journalOutcome(time, JournalEntry::Kind::Repeated, event, p.x, p.y, p.r, {});
}

void HitDispatch::unseen(const ShotEvent& event, const std::string& cause) {
  if (!journal_) return;
  // Builds the entry itself because journalOutcome leaves cause empty, and the cause is what sets
  // this entry apart from a miss, which also has kScoreNoHit and no offsets.
  journal_->record(JournalEntry{.time = std::chrono::system_clock::now(),
                                .kind = JournalEntry::Kind::Unseen,
                                .gunId = event.gunId,
                                .seq = event.seq,
                                .shotType = calibration_.shotType.load(),
                                .centerFrame = calibration_.centerFrame.load(),
                                .dx = std::nullopt,
                                .dy = std::nullopt,
                                .score = kScoreNoHit,
                                .picture = {},
                                .cause = cause});
}

}  // namespace brevakt::detect
