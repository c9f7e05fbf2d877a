#include "app/process.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "app/gun_link_hooks.h"

namespace brevakt::app {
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

detect::CameraLoop::Settings cameraSettings(const std::filesystem::path& savePath, bool precise,
                                            std::function<void()> alive) {
  detect::CameraLoop::Settings s;
  s.savePath = savePath;
  s.precise = precise;
  s.alive = std::move(alive);
  s.present = [camera = environment("BREVAKT_CAMERA")] {
    return detect::frameSourcePresent(camera);
  };
  return s;
}

// Where the program was started; the relative "." when its name cannot be read.
std::filesystem::path workingDirectory() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path(".") : dir;
}

}  // namespace

Process::Process(const std::filesystem::path& savePath, const i18n::Catalog& catalog,
                 common::Fatal fatal, bool precise, const std::filesystem::path& devicePrograms,
                 std::function<void()> cameraAlive)
    : texts(catalog),
      link([this] {
        gunlink::Link::Options o;
        o.timers = &timers;
        return o;
      }()),
      online([this] {
        online::SessionOptions o;
        o.timers = &timers;
        // Reports the broker has not acknowledged outlive an outage and a power cut here.
        o.pendingFile = workingDirectory() / kPendingReportsFile;
        return o;
      }()),
      lights({.tool = devicePrograms / "ws2812b", .fatal = fatal}),
      network(devicePrograms / "netcli.sh"),
      vision(cameraSettings(savePath, precise, std::move(cameraAlive)), calibration, shared,
             shotCache,
             detect::VisionHooks{
                 .open =
                     [] {
                       return detect::openFrameSource(0, environment("BREVAKT_CAMERA"),
                                                      fileFramesPerSecond());
                     },
                 .pop = popFrom(link.shots),
                 .addResult = fileInto(link.results),
                 .publish =
                     [this](const std::string& gunId, float score, float x, float y,
                            std::int64_t ts) { online.QueueScoreMessage(gunId, score, x, y, ts); },
                 .fatal = fatal,
                 .targetId = [this] { return link.id.Get(); },
             }) {
  // Red blinking while the camera cannot be used, and what the strip showed before once it is
  // back; told at most once a second, like every follower of the state.
  vision.camera.health.listen(
      [this, red = std::make_shared<bool>(false)](const detect::HealthStatus& status) {
        const bool fault = status.camera == detect::CameraState::Lost ||
                           status.camera == detect::CameraState::Frozen;
        cameraSignal.Post([this, fault, red] {
          if (fault == *red) return;  // the lane alone touches red
          *red = fault;
          if (fault) {
            (void)lights.SaveLight();
            lights.RedCycleLight();
          } else {
            lights.EndRedCycleLight();
          }
        });
      });
}

}  // namespace brevakt::app
