#include "device/match_button.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "fixtures/eventually.h"
#include "fixtures/fake_tool.h"
#include "fixtures/log_capture.h"
#include "fixtures/temp_dir.h"

namespace brevakt::device {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

class MatchButtonTest : public ::testing::Test {
 protected:
  // The hold time is generous: a test that wants no entry needs the first reading within it.
  MatchButtonOptions options(std::filesystem::path tool, std::chrono::milliseconds hold) const {
    return {.tool = std::move(tool),
            .tick = 20ms,
            .readDelay = 1ms,
            .holdTime = hold,
            .matchDuration = 250ms};
  }
  void start(const std::filesystem::path& tool, std::chrono::milliseconds hold = 150ms) {
    watcher = std::jthread([this, o = options(tool, hold)](std::stop_token stop) {
      GetMatchButtonStatus(
          stop, lights,
          [this](bool match) {
            std::lock_guard guard(lock);
            modes.push_back(match);
          },
          o);
    });
  }
  std::vector<bool> modeChanges() {
    std::lock_guard guard(lock);
    return modes;
  }

  fixtures::TempDir dir;
  fixtures::FakeTool button{dir.path(), "pairgpio"};
  fixtures::FakeTool strip{dir.path(), "ws2812b"};
  fixtures::LogCapture log;
  Lights lights{{.tool = strip.path(), .configFile = dir / "light.cfg"}};
  std::mutex lock;
  std::vector<bool> modes;
  std::jthread watcher;  // stopped and joined first
};

TEST_F(MatchButtonTest, HeldButtonEntersMatchModeForItsDurationWithAFlash) {
  dir.write("light.cfg", "0.7");
  lights.setBrightness(0.5);  // what the operator set last; saved on entry
  button.setOutput("1");
  start(button.path());
  ASSERT_TRUE(fixtures::eventually([&] { return button.callCount() >= 5; }));
  EXPECT_TRUE(modeChanges().empty());

  button.setOutput("0");
  ASSERT_TRUE(fixtures::eventually([&] { return modeChanges().size() == 1; }));
  EXPECT_EQ(modeChanges(), std::vector<bool>{true});
  button.setOutput("1");
  ASSERT_TRUE(fixtures::eventually([&] { return strip.callCount() == 2; }));
  EXPECT_EQ(strip.calls(), (std::vector<Args>{{"-t", "1", "-b", "0x7f", "-c", "0", "255", "255"},
                                              {"-b", "0x40"}}));
  EXPECT_EQ(dir.read("light.cfg"), "0.500000");
  EXPECT_TRUE(log.contains("In Mode: MATCH"));

  ASSERT_TRUE(fixtures::eventually([&] { return modeChanges().size() == 2; }));
  EXPECT_EQ(modeChanges(), (std::vector<bool>{true, false}));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"In Mode: MATCH", "In Mode: NORMAL"}));
  for (const auto& call : button.calls()) EXPECT_EQ(call, Args{"-g"});
}

TEST_F(MatchButtonTest, ReleasedAndHeldAgainEntersAgain) {
  button.setOutput("0");
  start(button.path());
  ASSERT_TRUE(fixtures::eventually([&] { return modeChanges().size() == 1; }));
  button.setOutput("1");
  ASSERT_TRUE(fixtures::eventually([&] { return modeChanges().size() == 2; }));
  const auto calls = button.callCount();
  ASSERT_TRUE(fixtures::eventually([&] { return button.callCount() >= calls + 3; }));
  button.setOutput("0");
  ASSERT_TRUE(fixtures::eventually([&] { return modeChanges().size() == 4; }));
  EXPECT_EQ(modeChanges(), (std::vector<bool>{true, false, true, false}));
}

TEST_F(MatchButtonTest, OnlyAnExactZeroIsAHeldButton) {
  for (const std::string& output :
       std::vector<std::string>{"0\n", " 0", "", std::string("\0", 1), "\xff"}) {
    SCOPED_TRACE(output);
    button.setOutput(output);
    button.clearCalls();
    start(button.path(), 200ms);
    // Long enough for two entries had the readings been 0.
    ASSERT_TRUE(fixtures::eventually([&] { return button.callCount() >= 25; }));
    watcher = {};
    EXPECT_TRUE(modeChanges().empty());
  }
}

TEST_F(MatchButtonTest, WithoutReadingsMatchModeIsEnteredOnceAtStart) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::filesystem::path tool;
  };
  const Case cases[] = {
      {"absent", [] {}, dir / "absent"},
      {"fails", [&] { button.setExitStatus(1); }, button.path()},
      {"cannot start",
       [&] { std::filesystem::permissions(button.path(), std::filesystem::perms::owner_read); },
       button.path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    button.clearCalls();
    {
      std::lock_guard guard(lock);
      modes.clear();
    }
    start(c.tool);
    ASSERT_TRUE(fixtures::eventually([&] { return modeChanges().size() == 2; }));
    // Past the match duration the last reading stays "released": no second entry.
    std::this_thread::sleep_for(300ms);
    watcher = {};
    EXPECT_EQ(modeChanges(), (std::vector<bool>{true, false}));
    EXPECT_LE(button.callCount(), 1u) << "a failed reader does not try again";
  }
}

TEST(ButtonReadings, ReaderWaitsUntilItsReadingIsTaken) {
  ButtonReadings readings;
  std::atomic<bool> sent{false};
  std::jthread reader([&](std::stop_token stop) { sent = readings.send(0, stop); });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent);
  EXPECT_EQ(readings.receiveUntil(std::chrono::steady_clock::now() + 5s, {}), 0);
  reader.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(readings.receiveUntil(std::chrono::steady_clock::now() + 10ms, {}), std::nullopt);

  std::jthread stopped([&](std::stop_token stop) { sent = readings.send(1, stop); });
  stopped.request_stop();
  stopped.join();
  EXPECT_FALSE(sent);
  EXPECT_EQ(readings.receiveUntil(std::chrono::steady_clock::now() + 10ms, {}), std::nullopt);
}

}  // namespace
}  // namespace brevakt::device
