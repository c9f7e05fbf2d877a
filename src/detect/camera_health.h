#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/listeners.h"

// What the target can see: the camera's state and the scene's. One source for the header line,
// the strip and the status message, so that they never disagree.
namespace brevakt::detect {

enum class CameraState { Ok, Lost, Frozen, WrongSize };
enum class SceneState { Ok, BrightSpot, OverExposed, Dark };

// "ok", "lost", "frozen", "wrong_size"
std::string_view cameraStateName(CameraState state);
// "ok", "bright_spot", "over_exposed", "dark"
std::string_view sceneStateName(SceneState state);

struct HealthStatus {
  // Until the camera loop has tried the camera, as if it were fine (the header's line at start).
  CameraState camera = CameraState::Ok;
  SceneState scene = SceneState::Ok;
  // The camera has delivered frames since the program started: a camera lost before that never
  // opened at all.
  bool opened = false;
  int width = 0;  // the frame size the camera delivers, 0 while it has never opened
  int height = 0;
  // The detection files found unreadable in this run, set aside and made again ("o_center.json"),
  // so that the operator learns why the target calibrated again.
  std::vector<std::string> setAside;
  bool operator==(const HealthStatus&) const = default;
};

// The camera and scene state, changing at most once per interval: a camera that comes and goes
// every moment shows as one change a second, and the last state always shows within an interval
// of its report. Each published change is logged once and told to the listeners.
//
// Threads: report and tick from the camera loop's threads (the loop and its watch); status from
// any thread. Listeners run on the thread that publishes (one of the camera loop's), one call at a
// time and in order; they queue their own work and never wait.
class CameraHealth {
 public:
  using Listener = std::function<void(const HealthStatus&)>;

  explicit CameraHealth(common::Clock& clock = common::Clock::System(),
                        std::chrono::milliseconds interval = std::chrono::seconds(1));

  // The camera's state; cause says why, for the log ("read failed", "no device").
  void setCamera(CameraState state, std::string_view cause = {});
  void setScene(SceneState state);
  // The camera opened and delivers frames of this size.
  void setOpened(int width, int height);
  // A detection file was unreadable and set aside (named as in the working directory).
  void setAside(std::string_view fileName);
  // Publishes a change held back by the interval once the interval has passed.
  void tick();

  // The state last published.
  HealthStatus status() const;
  int listen(Listener listener) { return listeners_.add(std::move(listener)); }
  void unlisten(int id) { listeners_.remove(id); }

 private:
  void publishIfDue(std::unique_lock<std::mutex>& lock);

  common::Clock& clock_;
  const std::chrono::milliseconds interval_;
  mutable std::mutex lock_;
  HealthStatus wanted_;
  HealthStatus published_;
  std::string cause_;
  common::Clock::TimePoint lastPublished_;
  std::mutex deliver_;  // keeps deliveries in order when both threads publish
  common::Listeners<HealthStatus> listeners_;
};

}  // namespace brevakt::detect
