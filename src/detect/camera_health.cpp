/*
 * Setters record the newest state in wanted_, and publishIfDue copies it to published_, logs what
 * changed and notifies the listeners, at most once per interval. A change that comes too early is
 * kept until a later setter or tick finds the interval over, so tick has to be called repeatedly.
 * Readers see only the published state.
 */
#include "detect/camera_health.h"

#include <spdlog/spdlog.h>

namespace brevakt::detect {

std::string_view cameraStateName(CameraState state) {
  switch (state) {
    case CameraState::Ok:
      return "ok";
    case CameraState::Lost:
      return "lost";
    case CameraState::Frozen:
      return "frozen";
    case CameraState::WrongSize:
      return "wrong_size";
  }
  // Reached only by a value outside the enumerators, which is then reported as unusable.
  return "lost";
}

std::string_view sceneStateName(SceneState state) {
  switch (state) {
    case SceneState::Ok:
      return "ok";
    case SceneState::BrightSpot:
      return "bright_spot";
    case SceneState::OverExposed:
      return "over_exposed";
    case SceneState::Dark:
      return "dark";
  }
  return "ok";
}

// Starting one interval in the past lets the first change be published at once.
CameraHealth::CameraHealth(common::Clock& clock, std::chrono::milliseconds interval)
    : clock_(clock), interval_(interval), lastPublished_(clock.Now() - interval) {}

void CameraHealth::setCamera(CameraState state, std::string_view cause) {
  std::unique_lock lock(lock_);
  // The cause belongs to the change of state: repeating the same state with another text keeps the
  // first one.
  if (wanted_.camera != state) cause_ = cause;
  wanted_.camera = state;
  // What a camera that cannot be used sees is not known.
  if (state == CameraState::Lost || state == CameraState::Frozen) wanted_.scene = SceneState::Ok;
  publishIfDue(lock);
}

void CameraHealth::setScene(SceneState state) {
  std::unique_lock lock(lock_);
  wanted_.scene = state;
  publishIfDue(lock);
}

void CameraHealth::setOpened(int width, int height) {
  std::unique_lock lock(lock_);
  wanted_.opened = true;
  wanted_.width = width;
  wanted_.height = height;
  publishIfDue(lock);
}

void CameraHealth::setAside(std::string_view fileName) {
  std::unique_lock lock(lock_);
  wanted_.setAside.emplace_back(fileName);
  publishIfDue(lock);
}

void CameraHealth::tick() {
  std::unique_lock lock(lock_);
  publishIfDue(lock);
}

HealthStatus CameraHealth::status() const {
  std::lock_guard guard(lock_);
  return published_;
}

void CameraHealth::publishIfDue(std::unique_lock<std::mutex>& lock) {
  // A state that changes and returns before it was published, such as ok, lost, ok, leaves nothing
  // to report.
  if (wanted_ == published_) return;
  const auto now = clock_.Now();
  // With an interval of 1000 ms and a publication at 0, a change at 300 waits for the first call
  // at 1000 or later.
  if (now - lastPublished_ < interval_) return;
  const HealthStatus previous = published_;
  published_ = wanted_;
  lastPublished_ = now;
  // Copied because other threads may change the members once the lock is released.
  const HealthStatus status = published_;
  const std::string cause = cause_;
  // Taken before the state lock is let go, so that deliveries keep the order of publication.
  std::lock_guard order(deliver_);
  lock.unlock();
  // The first opening is logged by the camera loop itself.
  if (previous.camera != status.camera ||
      (previous.opened && (previous.width != status.width || previous.height != status.height))) {
    if (status.camera == CameraState::Ok) {
      spdlog::info("Camera: ok ({}x{})", status.width, status.height);
    } else if (status.camera == CameraState::WrongSize) {
      spdlog::warn("Camera: wrong_size: {}x{}, calibrate again", status.width, status.height);
    } else {
      spdlog::warn("Camera: {}{}{}", cameraStateName(status.camera), cause.empty() ? "" : ": ",
                   cause);
    }
  }
  if (previous.scene != status.scene) {
    if (status.scene == SceneState::Ok) {
      spdlog::info("Scene: ok");
    } else {
      spdlog::warn("Scene: {}", sceneStateName(status.scene));
    }
  }
  listeners_.notify(status);
}

}  // namespace brevakt::detect
