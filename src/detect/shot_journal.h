#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/serial_queue.h"

namespace brevakt::detect {

// One shot event as the journal keeps it. Offsets are from the target centre in image pixels,
// absent for a miss.
struct JournalEntry {
  // Unseen: the camera could not look for the shot's hit; the gun got no result from the target.
  enum class Kind { Scored, Missed, Repeated, Unseen };

  std::chrono::system_clock::time_point time;
  Kind kind = Kind::Scored;
  std::string gunId;
  std::int32_t seq = 0;
  std::string shotType;   // "Rifle" or "Pistol", as the calibration held it
  float centerFrame = 0;  // ring width in pixels at the time of the shot, for the millimetres
  std::optional<float> dx;
  std::optional<float> dy;
  float score = 0;
  std::string picture;  // file name of the verification picture, empty while there is none
  std::string cause;    // of an unseen shot, as the event column tells it: "unseen_" + cause
};

// One field of a CSV line: quoted, with quotes doubled, when it holds a comma, a quote or a line
// break (RFC 4180); as it is otherwise.
std::string csvField(std::string_view text);
// Local time formatted by strftime's format and followed by ".mmm" (milliseconds), with the
// broken-down local time it was made from.
struct LocalStamp {
  std::string text;
  std::tm local{};
};
LocalStamp localStamp(std::chrono::system_clock::time_point time, const char* format);

// Local time, ISO 8601 with milliseconds and the offset from UTC: 2026-12-16T18:05:01.042+01:00.
std::string journalTime(std::chrono::system_clock::time_point time);
// Millimetres on the face from pixels: a ring is 2.5 mm wide on a rifle face, 8 mm on a pistol
// face. 0 when the ring width is not known.
float toMillimetres(float px, float centerFrame, const std::string& shotType);
// The line of one entry, without the line end.
std::string journalLine(const JournalEntry& entry, const std::string& targetId);
inline constexpr std::string_view kJournalHeader =
    "time,target_id,gun_id,seq,event,shot_type,x_px,y_px,x_mm,y_mm,score,picture";

// Appends every shot event to a CSV file from a task of its own, so that the shot path only
// queues: a slow or full disk never delays a gun's answer or stops scoring. The queue is bounded;
// entries that do not fit are dropped and counted. Past maxBytes the file is rotated to
// path.1 .. path.<keep>. A failing write is logged once until a write succeeds again.
// record may be called from any thread; the target ID is asked for from the journal's lane.
class ShotJournal {
 public:
  struct Settings {
    std::filesystem::path path = "shots.csv";
    std::uintmax_t maxBytes = 10 * 1024 * 1024;
    int keep = 3;
    std::size_t queueCapacity = 256;
  };

  ShotJournal(Settings settings, std::function<std::string()> targetId);
  ~ShotJournal();  // writes what is queued, then ends the lane
  ShotJournal(const ShotJournal&) = delete;
  ShotJournal& operator=(const ShotJournal&) = delete;

  // Queues entry; never waits for the disk.
  void record(JournalEntry entry);
  // Waits until everything queued so far has been written or has failed (tests, tools).
  void flush();
  // Entries dropped because the queue was full.
  std::uint64_t dropped() const;

 private:
  void write(std::deque<JournalEntry>& batch);
  void rotate();

  Settings settings_;
  std::function<std::string()> targetId_;
  bool failing_ = false;      // the lane only
  bool dropLogged_ = false;   // the lane only
  common::SerialQueue lane_;  // last: ends, writing what is queued, before the members above go
};

}  // namespace brevakt::detect
