#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "cache/cache.h"
#include "detect/calibration.h"
#include "detect/result_point.h"
#include "detect/shot_journal.h"
#include "shottings/values.h"

namespace brevakt::detect {

// A gun's trigger pull as the camera loop serves it.
struct ShotEvent {
  std::string gunId;
  std::int32_t seq = 0;
};

// "G7_41": the shot cache's key of a shot event.
std::string shotKey(const ShotEvent& event);

// Turns the outcome of a shot event into what the rest of the system sees: the gun's result, the
// records list, the score report and the shot cache entry. Runs in the camera loop's task only.
class HitDispatch {
 public:
  // Files the result for the gun link's waiting shot (score, offsets from the centre).
  using AddResult = std::function<void(const std::string& gunId, std::int32_t seq, float result,
                                       float x, float y)>;
  // Hands the score report (gun id, score, offsets, Unix seconds) on; must not wait for the
  // broker, or the next shot event would wait with it.
  using PublishScore = std::function<void(const std::string& gunId, float score, float x, float y,
                                          std::int64_t timestamp)>;

  HitDispatch(const Calibration& calibration, shottings::FloatList& records,
              cache::Cache<resultPoint>& shotCache, AddResult addResult, PublishScore publish,
              ShotJournal* journal = nullptr);
  // journal may be null: then the shot events are not journaled. Each outcome is queued there
  // after everything else, so the gun's answer never waits for it.

  // A spot at (x, y) in image pixels with score s; picture is the file name of its verification
  // picture, relative to the working directory, empty for none.
  void scored(const ShotEvent& event, float x, float y, float s, const std::string& picture = {});
  // Five searches found no spot.
  void missed(const ShotEvent& event);
  // The same shot again within the cache's lifetime: the gun gets the same answer, nothing else.
  void repeated(const ShotEvent& event, const resultPoint& p);
  // The camera could not look for the shot's hit (cause: "lost", "frozen", "no_frame"): no result
  // is filed, so the gun gets what a shot without an answer gets; only the journal keeps it.
  void unseen(const ShotEvent& event, const std::string& cause);

 private:
  const Calibration& calibration_;
  shottings::FloatList& records_;
  cache::Cache<resultPoint>& shotCache_;
  AddResult addResult_;
  PublishScore publish_;
  ShotJournal* journal_;

  shottings::ShotMark mark(std::optional<float> dx, std::optional<float> dy,
                           const std::string& picture) const;
  void journalOutcome(std::chrono::system_clock::time_point time, JournalEntry::Kind kind,
                      const ShotEvent& event, std::optional<float> dx, std::optional<float> dy,
                      float score, const std::string& picture);
};

}  // namespace brevakt::detect
