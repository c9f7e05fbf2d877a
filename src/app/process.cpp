#include "app/process.h"

#include <cstdlib>
#include <string>

#include "gunlink/target/result_map.h"
#include "gunlink/target/shot_events.h"

namespace brevakt {
namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Frames from files are paced like the camera, 30 a second, unless BREVAKT_CAMERA_FPS says
// otherwise (0: as fast as they can be read).
double fileFramesPerSecond() {
  const std::string fps = environment("BREVAKT_CAMERA_FPS");
  return fps.empty() ? 30.0 : std::atof(fps.c_str());
}

CameraLoop::Settings cameraSettings(const std::filesystem::path& savePath) {
  CameraLoop::Settings s;
  s.savePath = savePath;
  return s;
}

}  // namespace

Process::Process(const std::filesystem::path& savePath)
    : center(calibration, files, shared, &images, {".", savePath}),
      dispatch(
          calibration, shared.dataList, shotCache,
          [](const std::string& gunId, std::int32_t seq, float result, float x, float y) {
            ::Target t;
            t.set_result(result);
            t.set_x(x);
            t.set_y(y);
            target::AddResult(gunId, seq, t);
          },
          [](const std::string& gunId, float score, float x, float y, std::int64_t timestamp) {
            online::PublishScoreMessage(gunId, score, x, y, timestamp);
          }),
      camera(
          cameraSettings(savePath), capture,
          [](std::string* error) {
            return openFrameSource(0, environment("BREVAKT_CAMERA"), fileFramesPerSecond(), error);
          },
          files, center, calibration, dispatch,
          []() -> std::optional<ShotEvent> {
            const auto msg = target::PopShotEvent();
            if (!msg) return std::nullopt;
            return ShotEvent{msg->gun().id(), msg->head().seq()};
          },
          shotCache, &images, [this] {
            lights.SaveLight();
            lights.RedCycleLight();
          }) {
  gunlink::Install(link);
  online::install(&online);
}

}  // namespace brevakt
