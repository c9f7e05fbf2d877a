#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <sstream>
#include <thread>

#include "detect/scoring.h"
#include "detect/vision.h"
#include "fixtures/eventually.h"
#include "fixtures/log_capture.h"
#include "fixtures/temp_dir.h"
#include "synth/target_render.h"

namespace brevakt::detect {
namespace {

using namespace std::chrono_literals;

struct Filed {
  std::string gunId;
  std::int32_t seq;
  float r, x, y;
};

// The camera loop with everything around it real except the gun link and the broker, whose calls
// are recorded. Frames come from one image file that the test rewrites to change the scene.
class CameraLoopTest : public ::testing::Test {
 protected:
  CameraLoopTest() { std::filesystem::create_directory(dir / "save"); }
  ~CameraLoopTest() override {
    if (loop) loop->stopCamera = true;
  }

  void showScene(const synth::Scene& scene) { showFrame(synth::render(scene)); }
  void showFrame(const cv::Mat& frame) {
    // Replaced whole, so that the loop never reads a half-written file.
    cv::imwrite((dir / "next.png").string(), frame);
    std::filesystem::rename(dir / "next.png", dir / "scene.png");
  }

  void start(CameraLoop::Opener opener = {}) {
    if (!opener) {
      opener = [this] { return openFrameSource(0, (dir / "scene.png").string(), 0); };
    }
    CameraLoop::Settings settings;
    settings.idleWait = 2ms;
    settings.workDir = dir.path();
    settings.savePath = dir / "save";
    settings.precise = precise;
    if (tune) tune(settings);
    vision = std::make_unique<Vision>(
        settings, cal, shared, shotCache,
        VisionHooks{.open = opener,
                    .pop = [this]() -> std::optional<ShotEvent> {
                      std::lock_guard guard(lock);
                      if (events.empty()) return std::nullopt;
                      ShotEvent e = events.front();
                      events.pop_front();
                      if (onPop) onPop();
                      return e;
                    },
                    .addResult =
                        [this](const std::string& g, std::int32_t s, float r, float x, float y) {
                          std::lock_guard guard(lock);
                          results.push_back({g, s, r, x, y});
                        },
                    .publish =
                        [this](const std::string& g, float r, float x, float y, std::int64_t) {
                          std::lock_guard guard(lock);
                          published.push_back({g, 0, r, x, y});
                        },
                    .targetId = [] { return std::string("T1"); },
                    .journal = {.path = "shots.csv"}},
        out);
    loop = &vision->camera;
    // A fault is a change to a state in which the camera cannot be used.
    loop->health.listen([this](const HealthStatus& s) {
      const bool bad = s.camera == CameraState::Lost || s.camera == CameraState::Frozen;
      if (bad && !wasBad.exchange(true)) ++faults;
      if (!bad) wasBad = false;
    });
    files = &vision->files;
    task = std::jthread([this](std::stop_token stop) { loop->cameraMain(stop); });
  }

  // Recovery and scene timings shorter than the program's, with room for a slow (sanitised,
  // loaded) build: no read of a stand-in takes a second.
  static void fast(CameraLoop::Settings& s) {
    s.retryFirst = 30ms;
    s.retryMax = 100ms;
    s.retryFailingMax = 200ms;
    s.noFrame = 1000ms;
    s.identical = 1500ms;
    s.black = 300ms;
    s.sceneInterval = 50ms;
    s.brightSpot = 300ms;
    s.healthInterval = 50ms;
    s.watchInterval = 10ms;
  }
  CameraState cameraState() { return loop->health.status().camera; }
  SceneState sceneState() { return loop->health.status().scene; }
  std::string journal() {
    vision->journal->flush();
    return std::filesystem::exists(dir / "shots.csv") ? dir.read("shots.csv") : std::string();
  }

  void shoot(const std::string& gunId, std::int32_t seq) {
    std::lock_guard guard(lock);
    events.push_back({gunId, seq});
  }
  std::size_t resultCount() {
    std::lock_guard guard(lock);
    return results.size();
  }
  std::size_t publishedCount() {
    std::lock_guard guard(lock);
    return published.size();
  }
  bool queueEmpty() {
    std::lock_guard guard(lock);
    return events.empty();
  }

  fixtures::TempDir dir;
  Calibration cal;
  shottings::Values shared;
  std::ostringstream out;
  cache::Cache<resultPoint> shotCache{0ns, 0ns};
  std::mutex lock;
  std::deque<ShotEvent> events;
  std::vector<Filed> results, published;
  std::atomic<int> faults{0};
  std::atomic<bool> wasBad{false};
  std::unique_ptr<Vision> vision;
  CameraLoop* loop = nullptr;
  DetectionFiles* files = nullptr;
  bool precise = false;
  std::function<void(CameraLoop::Settings&)> tune;
  std::function<void()> onPop;  // the frames after a shot event is taken
  std::jthread task;
};

TEST_F(CameraLoopTest, FirstStartCalibratesThenScoresRepeatsAndMisses) {
  synth::Scene face;
  face.centerX = 660;
  showScene(face);
  start();
  ASSERT_TRUE(fixtures::eventually([&] { return files->shotFileExists(); }, 30s)) << out.str();
  EXPECT_TRUE(files->centerFileExists());
  EXPECT_EQ(faults, 0);
  EXPECT_EQ(loop->width.load(), 1280);
  EXPECT_EQ(loop->height.load(), 800);
  EXPECT_NEAR(cal.centerPointX.load(), 660, 3);
  EXPECT_EQ(dir.read(kShotFile),
            "{\n  \"shot_min\": 5,\n  \"shot_max\": 110,\n  \"center_min\": 80,\n  \"center_max\": "
            "200\n}\n");

  synth::Scene hit = face;
  hit.hits = {{680, 395, 18}};
  showScene(hit);
  shoot("G7", 41);
  // A score is published after its result is filed: the test waits for both before it looks.
  ASSERT_TRUE(
      fixtures::eventually([&] { return resultCount() == 1 && publishedCount() >= 1; }, 30s));
  const float cx = cal.centerPointX, cy = cal.centerPointY;
  Filed r = results[0];
  EXPECT_EQ(r.gunId, "G7");
  EXPECT_EQ(r.seq, 41);
  EXPECT_NEAR(r.x, 680 - cx, 2);
  EXPECT_NEAR(r.y, 395 - cy, 2);
  EXPECT_EQ(r.r, distanceToSocre(checkDistance(r.x + cx, r.y + cy, cx, cy), cal));
  EXPECT_GE(r.r, 9.5f);
  EXPECT_LE(r.r, 10.9f);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].r, r.r);
  EXPECT_EQ(shared.dataList.snapshot(), std::vector<double>{r.r});

  // The same shot again within 3 s: the same answer, nothing else.
  shoot("G7", 41);
  ASSERT_TRUE(fixtures::eventually([&] { return resultCount() == 2; }, 30s));
  EXPECT_EQ(results[1].r, r.r);
  EXPECT_EQ(results[1].x, r.x);
  EXPECT_EQ(published.size(), 1u);
  EXPECT_EQ(shared.dataList.size(), 1u);

  // No spot: a miss after five empty searches, with the frames of attempts 0 to 4 written.
  showScene(face);
  shoot("G7", 42);
  ASSERT_TRUE(
      fixtures::eventually([&] { return resultCount() == 3 && publishedCount() >= 2; }, 30s));
  EXPECT_EQ(results[2].seq, 42);
  EXPECT_EQ(results[2].r, 1000.0f);
  EXPECT_EQ(results[2].x, 1000.0f);
  EXPECT_EQ(results[2].y, 1000.0f);
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[1].r, 1000.0f);
  EXPECT_EQ(shared.dataList.snapshot(), (std::vector<double>{r.r, 0}));
  vision->images.flush();
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(
        std::filesystem::exists(dir / "save" / ("Shotting-Evnet00" + std::to_string(i) + ".png")));
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "save" / "Shotting-Evnet005.png"));

  loop->stopCamera = true;
  task.join();
  EXPECT_FALSE(vision->capture.opened());
}

// A power cut or a bad copy leaves a detection file that cannot be read: it is kept aside and made
// again as at a first start, so that no shot is scored against a centre nobody found.
TEST_F(CameraLoopTest, UnreadableDetectionFilesAreSetAsideAndMadeAgain) {
  const struct {
    const char* name;
    const char* center;
    const char* shot;
  } cases[] = {
      {"truncated", R"({"x": 641.5, "y": 40)", R"({"shot_min": 7, "shot_max": )"},
      {"empty", "", ""},
      {"no centre, wrong type", R"({"shot_type": "Pistol"})", R"({"shot_min": "5"})"},
  };
  synth::Scene face;
  face.centerX = 660;
  showScene(face);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write(kCenterFile, c.center);
    dir.write(kShotFile, c.shot);
    cal.centerPointX = 0;
    cal.centerPointY = 0;
    start();
    ASSERT_TRUE(fixtures::eventually(
        [&] {
          return std::filesystem::exists(dir / "shot_config.json.unreadable") &&
                 files->shotFileExists();
        },
        30s))
        << out.str();
    EXPECT_EQ(dir.read("o_center.json.unreadable"), c.center);
    EXPECT_EQ(dir.read("shot_config.json.unreadable"), c.shot);
    EXPECT_NEAR(cal.centerPointX.load(), 660, 3);
    EXPECT_NE(dir.read(kCenterFile).find("\"x\": 6"), std::string::npos);
    EXPECT_EQ(files->config.ShotMax, 110);
    EXPECT_TRUE(fixtures::eventually([&] {
      return loop->health.status().setAside ==
             std::vector<std::string>{"o_center.json", "shot_config.json"};
    }));
    loop->stopCamera = true;
    task.join();
    std::filesystem::remove(dir / "shot_config.json.unreadable");
  }
}

// With precise scoring the first start calibrates from the refined mark and each hit is scored
// from its refined position, with the same scoring arithmetic.
TEST_F(CameraLoopTest, PreciseScoringCalibratesAndScoresFromRefinedValues) {
  synth::Scene face;
  face.centerX = 652.3f;
  face.centerY = 396.7f;
  face.markRadius = 123.4f;
  showScene(face);
  precise = true;
  start();
  ASSERT_TRUE(fixtures::eventually([&] { return files->shotFileExists(); }, 30s)) << out.str();
  EXPECT_NEAR(cal.centerPointX.load(), 652.3f, 0.25f);
  EXPECT_NEAR(cal.centerPointY.load(), 396.7f, 0.25f);
  const float truthFrame = ringGeometry(123.4f, "Rifle").centerFrame;
  EXPECT_NEAR(cal.centerFrame.load(), truthFrame, 0.002f * truthFrame);

  synth::Scene hit = face;
  hit.hits = {{741.35f, 352.55f, 18}};
  showScene(hit);
  shoot("G7", 43);
  ASSERT_TRUE(
      fixtures::eventually([&] { return resultCount() == 1 && publishedCount() >= 1; }, 30s));
  const float cx = cal.centerPointX, cy = cal.centerPointY;
  const Filed r = results[0];
  EXPECT_NEAR(r.x + cx, 741.35f, 0.3f);
  EXPECT_NEAR(r.y + cy, 352.55f, 0.3f);
  EXPECT_EQ(r.r, distanceToSocre(checkDistance(r.x + cx, r.y + cy, cx, cy), cal));
  const auto truth = synth::groundTruth(hit);
  EXPECT_EQ(r.r, truth["hits"][0]["rifle_score"].get<float>());
}

// A small blurred spot on the mark that the circle search does not find: standard scoring reports
// a miss, precise scoring scores the spot.
TEST_F(CameraLoopTest, PreciseScoringScoresASpotTheCircleSearchMisses) {
  synth::Scene face;
  face.centerX = 648.253967f;
  face.centerY = 388.36438f;
  face.markRadius = 122.302376f;
  face.blurSigma = 0.262088768;
  face.noiseSigma = 1.45366824;
  face.brightness = 1.09079857;
  face.seed = 612248914;
  showScene(face);
  precise = true;
  start();
  ASSERT_TRUE(fixtures::eventually([&] { return files->shotFileExists(); }, 30s)) << out.str();
  synth::Scene hit = face;
  hit.hits = {{582.989136f, 295.51181f, 5.53510523f}};
  showScene(hit);
  shoot("G7", 44);
  ASSERT_TRUE(fixtures::eventually([&] { return resultCount() == 1; }, 30s));
  const float cx = cal.centerPointX, cy = cal.centerPointY;
  EXPECT_NEAR(results[0].x + cx, 582.989136f, 0.3f);
  EXPECT_NEAR(results[0].y + cy, 295.51181f, 0.3f);
  EXPECT_LT(results[0].r, 1000);

  // The same frame with precise scoring switched off: five empty searches, then the miss.
  vision->center.setPrecise(false);
  shoot("G7", 45);
  ASSERT_TRUE(fixtures::eventually([&] { return resultCount() == 2; }, 30s));
  EXPECT_EQ(results[1].r, 1000);
}

TEST_F(CameraLoopTest, UnreadableFramesDropTheEventAndTheLoopGoesOn) {
  synth::Scene face;
  showScene(face);
  start();
  ASSERT_TRUE(fixtures::eventually([&] { return files->shotFileExists(); }, 30s));
  std::filesystem::remove(dir / "scene.png");
  shoot("g", 1);
  ASSERT_TRUE(fixtures::eventually([&] { return queueEmpty(); }, 30s));
  face.hits = {{700, 420, 15}};
  showScene(face);
  shoot("g", 2);
  ASSERT_TRUE(fixtures::eventually([&] { return resultCount() == 1; }, 30s));
  EXPECT_EQ(results[0].seq, 2);
}

// A camera that cannot be opened no longer ends the loop: the fault shows once, the loop keeps
// trying at growing intervals and keeps telling the watchdog it is alive.
TEST_F(CameraLoopTest, CameraThatCannotBeOpenedIsTriedAgainForever) {
  fixtures::LogCapture log;
  std::atomic<int> tries{0}, beats{0};
  tune = [&](CameraLoop::Settings& s) {
    fast(s);
    s.alive = [&] { ++beats; };
  };
  start([&]() -> common::Result<std::unique_ptr<FrameSource>> {
    ++tries;
    return common::Fail("no camera here");
  });
  ASSERT_TRUE(fixtures::eventually([&] { return tries >= 4 && beats >= 3; }));
  EXPECT_FALSE(loop->openDevice);
  EXPECT_EQ(loop->health.status().camera, CameraState::Lost);
  EXPECT_FALSE(loop->health.status().opened);
  EXPECT_EQ(faults, 1);
  EXPECT_EQ(log.count("Error opening video capture device: 0"), 1);
  EXPECT_FALSE(files->shotFileExists());
  loop->stopCamera = true;
  task.join();
}

struct SizeCase {
  int width, height;
  bool fault;
};

class FrameSizeTest : public CameraLoopTest, public ::testing::WithParamInterface<SizeCase> {};

// File sources cannot change their size: 640 x 480 stays wrong in both dimensions, 1280 x 720
// already matches in one and is kept.
TEST_P(FrameSizeTest, OneMatchingDimensionIsEnough) {
  const SizeCase c = GetParam();
  synth::Scene face;
  face.width = c.width;
  face.height = c.height;
  face.centerX = static_cast<float>(c.width / 2);
  face.centerY = static_cast<float>(c.height / 2);
  face.markRadius = 100;
  showScene(face);
  start();
  if (c.fault) {
    ASSERT_TRUE(fixtures::eventually([&] { return faults == 1; }, 30s));
    EXPECT_EQ(loop->health.status().camera, CameraState::Lost);
    EXPECT_TRUE(loop->openDevice);
    loop->stopCamera = true;
    task.join();
  } else {
    ASSERT_TRUE(fixtures::eventually([&] { return files->shotFileExists(); }, 30s));
    EXPECT_EQ(faults, 0);
  }
  EXPECT_EQ(loop->width.load(), c.width);
  EXPECT_EQ(loop->height.load(), c.height);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FrameSizeTest,
                         ::testing::Values(SizeCase{640, 480, true}, SizeCase{1280, 720, false},
                                           SizeCase{1024, 800, false}),
                         [](const auto& info) {
                           return std::to_string(info.param.width) + "x" +
                                  std::to_string(info.param.height);
                         });

// A camera for tests: delivers the frame the test sets, each with a fresh pixel in its first row
// (a real camera's noise), unless told to repeat it; reads fail, hang or give black frames on
// demand. Its size is its frame's and cannot be set.
struct CameraStandIn {
  std::mutex lock;
  std::condition_variable changed;
  cv::Mat frame;
  bool absent = false;  // opening fails
  bool failing = false;
  bool hanging = false;
  bool repeat = false;
  int opens = 0;
  std::vector<std::string> openedAs;
  unsigned counter = 0;

  void set(const cv::Mat& f) {
    std::lock_guard guard(lock);
    frame = f.clone();
  }
  template <class F>
  void change(F f) {
    {
      std::lock_guard guard(lock);
      f(*this);
    }
    changed.notify_all();
  }

  class Source final : public FrameSource {
   public:
    explicit Source(CameraStandIn& cam) : cam_(cam) {}
    bool read(cv::Mat& out) override {
      std::this_thread::sleep_for(2ms);
      std::unique_lock lk(cam_.lock);
      cam_.changed.wait(lk, [&] { return !cam_.hanging; });
      if (cam_.failing || cam_.frame.empty()) {
        out.release();
        return false;
      }
      cam_.frame.copyTo(out);
      if (!cam_.repeat) out.at<cv::Vec3b>(0, 0)[0] = static_cast<std::uint8_t>(++cam_.counter);
      return true;
    }
    double get(int prop) const override {
      std::lock_guard guard(cam_.lock);
      if (prop == cv::CAP_PROP_FRAME_WIDTH) return cam_.frame.cols;
      if (prop == cv::CAP_PROP_FRAME_HEIGHT) return cam_.frame.rows;
      return 0;
    }
    bool set(int, double) override { return false; }
    void release() override {}

   private:
    CameraStandIn& cam_;
  };

  CameraLoop::Opener opener(std::string name = "stand-in") {
    return [this, name]() -> common::Result<std::unique_ptr<FrameSource>> {
      std::lock_guard guard(lock);
      ++opens;
      if (absent) return common::Fail("stand-in absent");
      openedAs.push_back(name);
      return std::unique_ptr<FrameSource>(std::make_unique<Source>(*this));
    };
  }
};

class CameraFaultTest : public CameraLoopTest {
 protected:
  CameraFaultTest() { tune = fast; }
  // The loop reads from the stand-in, which goes before the base's members.
  ~CameraFaultTest() override {
    if (!loop) return;
    loop->stopCamera = true;
    cam.change([](CameraStandIn& c) { c.hanging = false; });
    if (task.joinable()) task.join();
  }
  void startStandIn() {
    face.hits.clear();
    cam.set(synth::render(face));
    start(cam.opener());
    ASSERT_TRUE(fixtures::eventually([&] { return files->shotFileExists(); }, 30s)) << out.str();
    ASSERT_TRUE(fixtures::eventually([&] { return cameraState() == CameraState::Ok; }, 30s));
  }
  // A shot at a spot placed on the face is scored near that spot.
  void expectScored(std::int32_t seq) {
    synth::Scene hit = face;
    hit.hits = {{700, 420, 15}};
    cam.set(synth::render(hit));
    const std::size_t before = resultCount();
    shoot("g", seq);
    ASSERT_TRUE(fixtures::eventually([&] { return resultCount() == before + 1; }, 30s));
    std::lock_guard guard(lock);
    EXPECT_EQ(results.back().seq, seq);
    EXPECT_NEAR(results.back().x + cal.centerPointX, 700, 3);
    cam.set(synth::render(face));
  }

  synth::Scene face;
  CameraStandIn cam;
};

// Each fault of a camera that delivers frames: it shows within the bound, the capture is opened
// again, and once the camera is fine the next shot is scored.
TEST_F(CameraFaultTest, FrozenBlackAndFailingCamerasAreNoticedAndRecovered) {
  startStandIn();
  const struct {
    const char* name;
    std::function<void(CameraStandIn&)> fault, heal;
    CameraState shows;
  } cases[] = {
      {"identical frames", [](CameraStandIn& c) { c.repeat = true; },
       [](CameraStandIn& c) { c.repeat = false; }, CameraState::Frozen},
      {"black frames",
       [](CameraStandIn& c) { c.frame.setTo(cv::Scalar::all(0)); },
       {},
       CameraState::Lost},
      {"reads fail", [](CameraStandIn& c) { c.failing = true; },
       [](CameraStandIn& c) { c.failing = false; }, CameraState::Lost},
  };
  std::int32_t seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int opens = [&] {
      std::lock_guard guard(cam.lock);
      return cam.opens;
    }();
    cam.change(c.fault);
    ASSERT_TRUE(fixtures::eventually([&] { return cameraState() == c.shows; }, 30s));
    if (c.heal) {
      cam.change(c.heal);
    } else {
      cam.set(synth::render(face));
    }
    ASSERT_TRUE(fixtures::eventually([&] { return cameraState() == CameraState::Ok; }, 30s));
    EXPECT_GT(cam.opens, opens);
    expectScored(++seq);
  }
  EXPECT_EQ(faults, 3);
}

// A read stuck in the driver is seen from outside the loop: frozen while it hangs, no watchdog
// beat meanwhile, and the camera opened again when the read comes back.
TEST_F(CameraFaultTest, AReadThatHangsShowsFrozenAndStopsTheBeat) {
  std::atomic<int> beats{0};
  tune = [&](CameraLoop::Settings& s) {
    fast(s);
    s.alive = [&] { ++beats; };
  };
  startStandIn();
  cam.change([](CameraStandIn& c) { c.hanging = true; });
  ASSERT_TRUE(fixtures::eventually([&] { return cameraState() == CameraState::Frozen; }, 30s));
  const int beatsWhileHanging = beats;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(beats, beatsWhileHanging);
  cam.change([](CameraStandIn& c) { c.hanging = false; });
  ASSERT_TRUE(fixtures::eventually([&] { return cameraState() == CameraState::Ok; }, 30s));
  EXPECT_GT(beats, beatsWhileHanging);
  EXPECT_GE(cam.opens, 2);
  expectScored(1);
}

// Shots while the camera is lost get no result (the gun's wait runs out, as before) and are
// journalled with the cause.
TEST_F(CameraFaultTest, ShotsWhileLostAreJournalledWithTheCause) {
  startStandIn();
  cam.change([](CameraStandIn& c) {
    c.failing = true;
    c.absent = true;
  });
  ASSERT_TRUE(fixtures::eventually([&] { return cameraState() == CameraState::Lost; }, 30s));
  shoot("G3", 7);
  ASSERT_TRUE(fixtures::eventually([&] { return journal().find(",G3,7,") != std::string::npos; }));
  EXPECT_NE(journal().find(",G3,7,unseen_lost,"), std::string::npos) << journal();
  EXPECT_EQ(resultCount(), 0u);
  EXPECT_EQ(publishedCount(), 0u);
  cam.change([](CameraStandIn& c) {
    c.failing = false;
    c.absent = false;
  });
  ASSERT_TRUE(fixtures::eventually([&] { return cameraState() == CameraState::Ok; }, 30s));
  expectScored(8);
}

// A camera whose frame is not the calibration's size is used and flagged; a calibration at the
// new size clears the flag, and the size is kept for the next start.
TEST_F(CameraFaultTest, AFrameSizeOtherThanTheCalibrationsIsUsedAndFlagged) {
  startStandIn();
  EXPECT_EQ(dir.read("camera_frame.json"), "{\"height\":800,\"width\":1280}\n");
  face.height = 720;
  face.centerY = 360;
  cam.change([&](CameraStandIn& c) {
    c.failing = true;
    c.frame = synth::render(face);
  });
  ASSERT_TRUE(fixtures::eventually([&] { return cameraState() == CameraState::Lost; }, 30s));
  cam.change([](CameraStandIn& c) { c.failing = false; });
  ASSERT_TRUE(fixtures::eventually([&] { return cameraState() == CameraState::WrongSize; }, 30s));
  EXPECT_EQ(loop->health.status().height, 720);
  expectScored(1);
  (void)loop->calibrate();
  ASSERT_TRUE(fixtures::eventually([&] { return cameraState() == CameraState::Ok; }, 30s));
  EXPECT_EQ(dir.read("camera_frame.json"), "{\"height\":720,\"width\":1280}\n");
}

// A camera that comes back after a USB reset under another number is found by its stable name.
TEST_F(CameraFaultTest, ACameraBackUnderAnotherNumberIsFoundByItsStableName) {
  fixtures::TempDir dev;
  std::filesystem::create_directories(dev / "v4l/by-id");
  auto plug = [&](const std::string& node) {
    dev.write(node, "");
    std::filesystem::create_symlink("../../" + node, dev / "v4l/by-id/usb-Cam_1-video-index0");
  };
  auto unplug = [&](const std::string& node) {
    std::filesystem::remove(dev / "v4l/by-id/usb-Cam_1-video-index0");
    std::filesystem::remove(dev / node);
  };
  plug("video0");
  tune = [&](CameraLoop::Settings& s) {
    fast(s);
    s.present = [&] { return findCaptureDevice(dev.path()).has_value(); };
  };
  face.hits.clear();
  cam.set(synth::render(face));
  start([&]() -> common::Result<std::unique_ptr<FrameSource>> {
    const auto found = findCaptureDevice(dev.path());
    if (!found) return common::Fail("no device");
    return cam.opener(std::filesystem::canonical(*found).filename().string())();
  });
  ASSERT_TRUE(fixtures::eventually([&] { return files->shotFileExists(); }, 30s));
  unplug("video0");
  cam.change([](CameraStandIn& c) { c.failing = true; });
  ASSERT_TRUE(fixtures::eventually([&] { return cameraState() == CameraState::Lost; }, 30s));
  const int opensWhileAway = cam.opens;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(cam.opens, opensWhileAway);  // an absent camera costs only a look
  cam.change([](CameraStandIn& c) { c.failing = false; });
  plug("video2");
  ASSERT_TRUE(fixtures::eventually([&] { return cameraState() == CameraState::Ok; }, 30s));
  EXPECT_EQ(cam.openedAs, (std::vector<std::string>{"video0", "video2"}));
  expectScored(1);
}

// What the scene shows, looked at on idle frames.
TEST_F(CameraFaultTest, SceneWarningsComeAndGo) {
  startStandIn();
  const struct {
    const char* name;
    std::function<void(synth::Scene&)> scene;
    SceneState shows;
  } cases[] = {
      {"standing spot",
       [](synth::Scene& s) {
         s.hits = {{560, 300, 12}};
       },
       SceneState::BrightSpot},
      {"over-exposed", [](synth::Scene& s) { s.face = 220; }, SceneState::OverExposed},
      {"too dark", [](synth::Scene& s) { s.brightness = 0.25; }, SceneState::Dark},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    synth::Scene changed = face;
    c.scene(changed);
    cam.set(synth::render(changed));
    ASSERT_TRUE(fixtures::eventually([&] { return sceneState() == c.shows; }, 30s));
    EXPECT_EQ(cameraState(), CameraState::Ok);
    cam.set(synth::render(face));
    ASSERT_TRUE(fixtures::eventually([&] { return sceneState() == SceneState::Ok; }, 30s));
  }
  EXPECT_EQ(faults, 0);
}

// A glint nearer the centre than the hit, there before the shot: the standard search scores the
// glint as it always has; precise scoring scores the new spot.
TEST_F(CameraFaultTest, WithPreciseScoringAStandingGlintIsNotTheHit) {
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "precise" : "standard");
    precise = on;
    std::filesystem::remove(dir / kCenterFile);
    startStandIn();
    synth::Scene glint = face;
    glint.hits = {{face.centerX + 25, face.centerY - 10, 10}};
    cam.set(synth::render(glint));
    ASSERT_TRUE(fixtures::eventually([&] { return sceneState() == SceneState::BrightSpot; }, 30s));
    synth::Scene hit = glint;
    hit.hits.push_back({face.centerX - 160, face.centerY + 90, 15});
    const cv::Mat hitFrame = synth::render(hit);
    onPop = [&] { cam.set(hitFrame); };
    shoot("g", on ? 2 : 1);
    ASSERT_TRUE(fixtures::eventually([&] { return resultCount() == 1; }, 30s));
    const Filed r = results[0];
    if (on) {
      EXPECT_NEAR(r.x, -160, 2);
      EXPECT_NEAR(r.y, 90, 2);
    } else {
      EXPECT_NEAR(r.x, 25, 2);
      EXPECT_NEAR(r.y, -10, 2);
    }
    loop->stopCamera = true;
    task.join();
    results.clear();
    published.clear();
    vision.reset();
  }
}

// Cameras from files: missing at start and used once they appear, gone and back (an image or a
// folder of frames), or a video that ends and starts over.
TEST_F(CameraLoopTest, FileCamerasAppearLateVanishAndComeBack) {
  tune = fast;
  synth::Scene face;
  const cv::Mat frame = synth::render(face);
  synth::Scene hit = face;
  hit.hits = {{700, 420, 15}};
  const cv::Mat hitFrame = synth::render(hit);
  const struct {
    const char* kind;
    std::function<void(const std::filesystem::path&)> make;
    bool ends;
  } cases[] = {
      {"image", [&](const std::filesystem::path& p) { cv::imwrite(p.string(), hitFrame); }, false},
      {"directory",
       [&](const std::filesystem::path& p) {
         std::filesystem::create_directory(p);
         cv::imwrite((p / "a.png").string(), hitFrame);
         cv::imwrite((p / "b.png").string(), hitFrame);
       },
       false},
      {"video",
       [&](const std::filesystem::path& p) {
         cv::VideoWriter w(p.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30,
                           hitFrame.size());
         for (int i = 0; i < 200; ++i) w.write(hitFrame);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::filesystem::path camera =
        dir / (std::string("camera-") + c.kind + (std::string(c.kind) == "image" ? ".png" : "") +
               (std::string(c.kind) == "video" ? ".avi" : ""));
    std::filesystem::remove(dir / kCenterFile);
    tune = [&](CameraLoop::Settings& s) {
      fast(s);
      s.present = [camera] { return frameSourcePresent(camera.string()); };
    };
    faults = 0;
    start([camera] { return openFrameSource(0, camera.string(), 60); });
    ASSERT_TRUE(fixtures::eventually([&] { return cameraState() == CameraState::Lost; }, 30s));
    EXPECT_FALSE(loop->health.status().opened);
    c.make(camera);
    ASSERT_TRUE(fixtures::eventually([&] { return files->shotFileExists(); }, 30s)) << out.str();
    ASSERT_TRUE(fixtures::eventually([&] { return cameraState() == CameraState::Ok; }, 30s));
    if (c.ends) {
      ASSERT_TRUE(fixtures::eventually([&] { return faults >= 1; }, 30s));
    } else {
      std::filesystem::rename(camera, dir / "away");
      ASSERT_TRUE(fixtures::eventually([&] { return cameraState() == CameraState::Lost; }, 30s));
      std::filesystem::rename(dir / "away", camera);
    }
    ASSERT_TRUE(fixtures::eventually([&] { return cameraState() == CameraState::Ok; }, 30s));
    // A short video ends again and again: a shot that comes while it is being reopened is
    // unseen, so the gun shoots again.
    std::int32_t seq = 0;
    ASSERT_TRUE(fixtures::eventually(
        [&] {
          if (queueEmpty() && resultCount() == 0) shoot("g", ++seq);
          return resultCount() >= 1;
        },
        30s));
    EXPECT_NEAR(results[0].x + cal.centerPointX, 700, 3);
    loop->stopCamera = true;
    task.join();
    results.clear();
    published.clear();
    vision.reset();
  }
}

}  // namespace
}  // namespace brevakt::detect
