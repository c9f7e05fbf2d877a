/*
 * Checks how CameraHealth holds back and merges state changes, with a ManualClock in place of real
 * waiting. Setters feed in what was seen, the listener and status() give what is shown, and tick()
 * lets a held change out once the interval since the last shown one has passed. LogCapture
 * confirms that log lines go with the shown changes, not with the setter calls.
 */
#include "detect/camera_health.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/clock.h"
#include "fixtures/log_capture.h"

namespace brevakt::detect {
namespace {

using namespace std::chrono_literals;

TEST(CameraHealthTest, NamesAreTheStatusMessagesWords) {
  EXPECT_EQ(cameraStateName(CameraState::Ok), "ok");
  EXPECT_EQ(cameraStateName(CameraState::Lost), "lost");
  EXPECT_EQ(cameraStateName(CameraState::Frozen), "frozen");
  EXPECT_EQ(cameraStateName(CameraState::WrongSize), "wrong_size");
  EXPECT_EQ(sceneStateName(SceneState::Ok), "ok");
  EXPECT_EQ(sceneStateName(SceneState::BrightSpot), "bright_spot");
  EXPECT_EQ(sceneStateName(SceneState::OverExposed), "over_exposed");
  EXPECT_EQ(sceneStateName(SceneState::Dark), "dark");
}

// A camera that comes and goes many times a second shows as one change a second, each logged
// once, and the state it settles in is shown once the second has passed.
TEST(CameraHealthTest, AFlappingCameraChangesAtMostOnceASecond) {
  common::ManualClock clock;
  fixtures::LogCapture log;
  CameraHealth health(clock, 1s);
  std::vector<HealthStatus> told;
  health.listen([&](const HealthStatus& s) { told.push_back(s); });

  health.setOpened(1280, 800);  // the first change shows at once
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].opened);
  for (int i = 0; i < 50; ++i) {  // five seconds of flapping every 100 ms
    health.setCamera(i % 2 ? CameraState::Ok : CameraState::Lost, "reads fail");
    health.tick();
    clock.Advance(100ms);
  }
  // One change at the start and at most one for each of the five seconds: 1 + 5 = 6, against 50
  // setter calls.
  EXPECT_LE(told.size(), 6u);
  for (std::size_t i = 1; i < told.size(); ++i) EXPECT_NE(told[i], told[i - 1]);
  health.setCamera(CameraState::Lost, "reads fail");
  clock.Advance(1s);
  health.tick();
  EXPECT_EQ(told.back().camera, CameraState::Lost);
  EXPECT_EQ(health.status().camera, CameraState::Lost);
  const auto changes = told.size();
  // One less, because the first status told came from setOpened, which is counted in told but
  // writes neither of these two lines.
  EXPECT_EQ(log.count("Camera: lost: reads fail") + log.count("Camera: ok (1280x800)"),
            static_cast<int>(changes) - 1);

  // Nothing new: nothing told, nothing logged.
  for (int i = 0; i < 5; ++i) {
    // Each round lasts the full interval, so the silence comes from the unchanged state and not
    // from the limit on changes.
    health.setCamera(CameraState::Lost, "reads fail");
    clock.Advance(1s);
    health.tick();
  }
  EXPECT_EQ(told.size(), changes);
}

TEST(CameraHealthTest, ALostCameraForgetsTheSceneAndEachChangeIsLoggedOnce) {
  common::ManualClock clock;
  fixtures::LogCapture log;
  CameraHealth health(clock, 1s);
  health.setOpened(1280, 800);
  // A full interval before each later setter lets its change show at once, without a tick().
  clock.Advance(1s);
  health.setScene(SceneState::BrightSpot);
  EXPECT_EQ(health.status().scene, SceneState::BrightSpot);
  clock.Advance(1s);
  health.setCamera(CameraState::Frozen, "identical frames");
  EXPECT_EQ(health.status().camera, CameraState::Frozen);
  EXPECT_EQ(health.status().scene, SceneState::Ok);
  clock.Advance(1s);
  health.setCamera(CameraState::WrongSize);
  EXPECT_EQ(log.count("Scene: bright_spot"), 1);
  EXPECT_EQ(log.count("Camera: frozen: identical frames"), 1);
  EXPECT_EQ(log.count("Camera: wrong_size: 1280x800, calibrate again"), 1);
}

}  // namespace
}  // namespace brevakt::detect
