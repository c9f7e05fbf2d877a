#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <thread>

#include "detect/scoring.h"
#include "detect/vision.h"
#include "fixtures/eventually.h"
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
    vision = std::make_unique<Vision>(
        settings, cal, shared, shotCache,
        VisionHooks{.open = opener,
                    .pop = [this]() -> std::optional<ShotEvent> {
                      std::lock_guard guard(lock);
                      if (events.empty()) return std::nullopt;
                      ShotEvent e = events.front();
                      events.pop_front();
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
                    .cameraFault = [this] { ++faults; }},
        out);
    loop = &vision->camera;
    files = &vision->files;
    task = std::jthread([this](std::stop_token stop) { loop->cameraMain(stop); });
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
  std::unique_ptr<Vision> vision;
  CameraLoop* loop = nullptr;
  DetectionFiles* files = nullptr;
  bool precise = false;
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

TEST_F(CameraLoopTest, CameraThatCannotBeOpenedRaisesTheFault) {
  start([]() -> common::Result<std::unique_ptr<FrameSource>> {
    return common::Fail("no camera here");
  });
  task.join();
  EXPECT_FALSE(loop->openDevice);
  EXPECT_EQ(faults, 1);
  EXPECT_FALSE(files->shotFileExists());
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
    task.join();
    EXPECT_EQ(faults, 1);
    EXPECT_TRUE(loop->openDevice);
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

}  // namespace
}  // namespace brevakt::detect
