// Camera and scene health:
//  1. the cost of the idle look at the scene (one a second) per idle frame at 30 frames a second,
//     as a share of one core, with the per-pass state update;
//  2. the time from an image-file camera's return (after it was lost) to the first scored shot,
//     with the program's own recovery timings;
//  3. precise scoring with a standing glint nearer the centre than the hit: how often the glint
//     takes the hit's score (goal: never).
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "detect/vision.h"
#include "synth/target_render.h"

namespace {

using namespace std::chrono;
using brevakt::detect::CameraState;

// Rounds to the nearest element: of 5 values, p 0.5 takes index 2, the middle one, and p 1 the
// last. p must lie within 0 to 1; an empty list gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

// The camera loop on an image file, with the gun link replaced by a queue and a result list.
struct Rig {
  // Builds the folders and settings, then Vision, and starts the loop's thread last, because that
  // thread uses vision straight away.
  explicit Rig(const std::filesystem::path& d, bool precise,
               std::chrono::milliseconds sceneInterval = 1000ms)
      : dir(d) {
    std::filesystem::create_directories(dir / "save");
    brevakt::detect::CameraLoop::Settings s;
    s.workDir = dir;
    s.savePath = dir / "save";
    s.precise = precise;
    s.sceneInterval = sceneInterval;
    const std::string camera = (dir / "scene.png").string();
    // The path is captured by value, here and in the open hook, because both are called long after
    // the constructor's local string is gone.
    s.present = [camera] { return brevakt::detect::frameSourcePresent(camera); };
    vision = std::make_unique<brevakt::detect::Vision>(
        s, cal, shared, cache,
        brevakt::detect::VisionHooks{
            .open = [camera] { return brevakt::detect::openFrameSource(0, camera, 30); },
            .pop = [this]() -> std::optional<brevakt::detect::ShotEvent> {
              // Called from the loop's thread. onPop runs with the lock held, so it must not call
              // shoot or count, which take the same lock and would block forever; show takes no
              // lock and is fine.
              std::lock_guard g(lock);
              if (events.empty()) return std::nullopt;
              auto e = events.front();
              events.pop_front();
              if (onPop) onPop();
              return e;
            },
            .addResult =
                [this](const std::string&, std::int32_t seq, float r, float x, float y) {
                  // Results are only ever added, so a test can remember the size beforehand and
                  // look at what comes after it.
                  std::lock_guard g(lock);
                  results.push_back({seq, r, x, y});
                },
            .publish = [](const std::string&, float, float, float, std::int64_t) {}},
        quiet);
    task = std::jthread([this](std::stop_token st) { vision->camera.cameraMain(st); });
  }
  // Tells the loop to stop and waits for it before any member is destroyed, since the hooks reach
  // into this object until the thread has ended.
  ~Rig() {
    vision->camera.stopCamera = true;
    task.join();
  }
  // Written under another name and then renamed within the same folder, so that the camera loop
  // sees either the old picture or the complete new one, never half a file.
  void show(const cv::Mat& frame) {
    cv::imwrite((dir / "next.png").string(), frame);
    std::filesystem::rename(dir / "next.png", dir / "scene.png");
  }
  void shoot(std::int32_t seq) {
    std::lock_guard g(lock);
    events.push_back({"B1", seq});
  }
  std::size_t count() {
    std::lock_guard g(lock);
    return results.size();
  }
  // Asks at least once, then about every 5 ms, and returns false once the limit has passed. f runs
  // without the lock, so it may call count.
  template <class F>
  bool waitFor(F f, milliseconds limit) {
    const auto end = steady_clock::now() + limit;
    while (!f()) {
      if (steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // The tests treat r of 1000 or more as no hit scored. x and y are relative to the calibrated
  // centre.
  struct Result {
    std::int32_t seq;
    float r, x, y;
  };
  // The order of the members matters: vision is given references to cal, shared, cache and quiet,
  // so it is declared after them and destroyed before them, and the thread comes last.
  std::filesystem::path dir;
  brevakt::detect::Calibration cal;
  brevakt::shottings::Values shared;
  brevakt::cache::Cache<brevakt::detect::resultPoint> cache{0ns, 0ns};
  std::ostringstream quiet;
  std::mutex lock;
  std::deque<brevakt::detect::ShotEvent> events;
  std::vector<Result> results;
  // Read by the loop's thread under the lock, so it has to be set and cleared under the lock too.
  std::function<void()> onPop;
  std::unique_ptr<brevakt::detect::Vision> vision;
  std::jthread task;
};

void sceneCost() {
  brevakt::synth::Scene s;
  s.noiseSigma = 3;
  s.blur = 3;
  s.hits = {{560, 300, 12}};
  const cv::Mat frame = brevakt::synth::render(s);
  // Kept outside the loop so that their memory can be reused from one look to the next, as in a
  // loop that runs for long.
  cv::Mat small, grey, mask;
  std::vector<double> ms;
  for (int i = 0; i < 300; ++i) {
    const auto t0 = steady_clock::now();
    const auto sample = brevakt::detect::sampleScene(frame, small, grey, mask);
    ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    if (sample.spots.empty()) std::printf("spot not seen\n");
  }
  brevakt::detect::CameraHealth health;
  const auto t0 = steady_clock::now();
  // A single update is too short for the clock, so many are timed together. The state stays Ok,
  // which makes this the cost of a pass where nothing changes.
  constexpr int kPasses = 100000;
  for (int i = 0; i < kPasses; ++i) health.setCamera(CameraState::Ok);
  const double passUs = duration<double, std::micro>(steady_clock::now() - t0).count() / kPasses;
  const double sample = percentile(ms, 0.5);
  // One look a second and a state update every pass, at 30 frames a second.
  const double perFrameUs = sample * 1000 / 30 + passUs;
  // Work per second as a share of that second. A look of 3 ms and an update of 0.1 us give 3 +
  // 0.003 = 3.003 ms a second, so 0.3 %; the same work is 100.1 us per frame.
  const double share = (sample + passUs * 30 / 1000) / 1000 * 100;
  std::printf(
      "scene look (1280x800): p50 %.2f ms  p90 %.2f ms  max %.2f ms; state update per pass %.3f "
      "us\n",
      sample, percentile(ms, 0.9), percentile(ms, 1), passUs);
  std::printf("per idle frame at 30/s: %.1f us; share of one core: %.3f %% (goal < 2 %%): %s\n",
              perFrameUs, share, share < 2 ? "met" : "NOT met");
}

// Each round takes the picture away, waits for Lost, brings it back with a hit on it and fires
// until a shot is scored.
void recovery(const std::filesystem::path& dir, int rounds) {
  brevakt::synth::Scene face;
  face.noiseSigma = 2;
  brevakt::synth::Scene hit = face;
  hit.hits = {{700, 420, 15}};
  const cv::Mat faceFrame = brevakt::synth::render(face), hitFrame = brevakt::synth::render(hit);
  // Cleared before the Rig is built, because its constructor creates the folders and a shot file
  // left from an earlier run would look like a finished calibration.
  std::filesystem::remove_all(dir);
  Rig rig(dir, false);
  rig.show(faceFrame);
  auto state = [&] { return rig.vision->camera.health.status().camera; };
  if (!rig.waitFor([&] { return rig.vision->files.shotFileExists() && state() == CameraState::Ok; },
                   30s)) {
    std::printf("camera never came up\n");
    return;
  }
  std::vector<double> back, lostAfter;
  std::int32_t seq = 0;
  for (int i = 0; i < rounds; ++i) {
    std::filesystem::rename(dir / "scene.png", dir / "away.png");
    const auto gone = steady_clock::now();
    // A timeout is not handled apart: it enters the list as about 30 s and so shows up in the
    // maximum.
    rig.waitFor([&] { return state() == CameraState::Lost; }, 30s);
    lostAfter.push_back(duration<double>(steady_clock::now() - gone).count());
    // Away for a while, so that the retries have backed off.
    std::this_thread::sleep_for(milliseconds(2000 + 1500 * i));
    // The hit is drawn while the file is still away, so the rename brings back a complete picture
    // with the spot already on it.
    cv::imwrite((dir / "away.png").string(), hitFrame);
    std::filesystem::rename(dir / "away.png", dir / "scene.png");
    const auto returned = steady_clock::now();
    // A shot every 200 ms until one is scored.
    const std::size_t before = rig.count();
    bool scored = false;
    while (!scored && steady_clock::now() - returned < 30s) {
      rig.shoot(++seq);
      std::this_thread::sleep_for(200ms);
      // Taken after the sleep and released at the end of each pass: the loop can deliver its
      // result meanwhile, and the next shoot can take the lock.
      std::lock_guard g(rig.lock);
      for (std::size_t k = before; k < rig.results.size(); ++k) {
        if (rig.results[k].r < 1000) scored = true;
      }
    }
    // Includes the 200 ms wait after the shot, so the figure is that coarse. A round without a
    // score ends at about 30 s and fails the goal.
    back.push_back(duration<double>(steady_clock::now() - returned).count());
    rig.show(faceFrame);
  }
  std::printf("image-file camera: lost shown after s: p50 %.2f max %.2f (goal <= 3)\n",
              percentile(lostAfter, 0.5), percentile(lostAfter, 1));
  std::printf(
      "image-file camera: return -> first scored shot s: p50 %.2f max %.2f over %d rounds "
      "(goal < 5): %s\n",
      percentile(back, 0.5), percentile(back, 1), rounds,
      percentile(back, 1) < 5 ? "met" : "NOT met");
}

void glint(const std::filesystem::path& dir, int shots) {
  std::filesystem::remove_all(dir);
  brevakt::synth::Scene face;
  face.noiseSigma = 2;
  Rig rig(dir, true, 50ms);  // looks more often than the program, so that 200 shots take seconds
  rig.show(brevakt::synth::render(face));
  if (!rig.waitFor([&] { return rig.vision->files.shotFileExists(); }, 30s)) return;
  std::mt19937 rng(11);
  // The glint lies at most 60 px from the centre and the hit at least 120 px, so the glint is
  // always the nearer one and the two are at least 60 px apart.
  std::uniform_real_distribution<float> angle(0, 6.2831853f), near(0, 60), far(120, 300);
  int glintWon = 0, missed = 0;
  for (int i = 0; i < shots; ++i) {
    brevakt::synth::Scene g = face;
    const float a = angle(rng), r = near(rng);
    g.hits = {{face.centerX + r * std::cos(a), face.centerY + r * std::sin(a), 10}};
    rig.show(brevakt::synth::render(g));
    std::this_thread::sleep_for(150ms);  // the glint stands before the shot
    brevakt::synth::Scene h = g;
    const float b = angle(rng), d = far(rng);
    h.hits.push_back({face.centerX + d * std::cos(b), face.centerY + d * std::sin(b), 15});
    const cv::Mat hitFrame = brevakt::synth::render(h);
    std::size_t before = 0;
    {
      // The hole appears as the loop takes the shot, as a real one does just after the trigger.
      std::lock_guard lk(rig.lock);
      // Holds a reference to this round's hitFrame, so it has to be cleared below before the frame
      // goes out of scope.
      rig.onPop = [&] { rig.show(hitFrame); };
      before = rig.results.size();
    }
    rig.shoot(i + 1);
    // A timeout needs no check here: the list then still has its old size and the shot is counted
    // as missed.
    rig.waitFor([&] { return rig.count() > before; }, 5s);
    std::lock_guard lk(rig.lock);
    rig.onPop = nullptr;
    if (rig.results.size() == before) {
      ++missed;
      continue;
    }
    const auto res = rig.results.back();
    // Back to image coordinates, to compare the result with the places where the spots were drawn.
    const float hx = res.x + rig.cal.centerPointX, hy = res.y + rig.cal.centerPointY;
    const float dg = std::hypot(hx - g.hits[0].x, hy - g.hits[0].y);
    const float dh = std::hypot(hx - h.hits[1].x, hy - h.hits[1].y);
    // The two counts overlap: a result nearer the glint is at least 30 px from the hit, so it
    // counts here as well as in glintWon.
    if (res.r >= 1000 || dh > 3) ++missed;
    if (dg < dh) ++glintWon;
  }
  std::printf(
      "precise scoring, standing glint nearer the centre: glint scored %d of %d, hit not "
      "found %d (goal 0): %s\n",
      glintWon, shots, missed, glintWon == 0 ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::err);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is measured
  int rounds = 5, shots = 200;
  // Looks at each argument together with the next one; unknown options are passed over and the
  // defaults stay.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--shots") shots = std::atoi(argv[i + 1]);
  }
  // Each test that runs a camera gets its own folder below this one, and the whole tree is removed
  // at the end.
  const auto dir = std::filesystem::temp_directory_path() / "brevakt-camera-health-bench";
  sceneCost();
  recovery(dir / "recovery", rounds);
  glint(dir / "glint", shots);
  std::filesystem::remove_all(dir);
  return 0;
}
