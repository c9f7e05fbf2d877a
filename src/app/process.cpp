#include "app/process.h"

#include <cstdlib>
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

detect::CameraLoop::Settings cameraSettings(const std::filesystem::path& savePath, bool precise) {
  detect::CameraLoop::Settings s;
  s.savePath = savePath;
  s.precise = precise;
  return s;
}

}  // namespace

Process::Process(const std::filesystem::path& savePath, const i18n::Catalog& catalog,
                 common::Fatal fatal, bool precise, const std::filesystem::path& devicePrograms)
    : texts(catalog),
      link([this] {
        gunlink::Link::Options o;
        o.timers = &timers;
        return o;
      }()),
      online([this] {
        online::SessionOptions o;
        o.timers = &timers;
        return o;
      }()),
      lights({.tool = devicePrograms / "ws2812b", .fatal = fatal}),
      network(devicePrograms / "netcli.sh"),
      vision(cameraSettings(savePath, precise), calibration, shared, shotCache,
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
                 .cameraFault =
                     [this] {
                       lights.SaveLight();
                       lights.RedCycleLight();
                     },
                 .fatal = fatal,
                 .targetId = [this] { return link.id.Get(); },
             }) {}

}  // namespace brevakt::app
