#include "device/match_button.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "fixtures/fake_tool.h"
#include "fixtures/log_capture.h"
#include "fixtures/temp_dir.h"

namespace brevakt::device {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// The watcher's own times (1 s ticks, 5 ms read delay, 3 s hold, 60 s of match mode) pass on a
// manual clock, in steps of the read delay, each followed by the lane's work it started.
class MatchButtonTest : public ::testing::Test {
 protected:
  void start(const std::filesystem::path& tool) {
    watcher = std::make_unique<MatchButton>(
        lights,
        [this](bool match) {
          std::lock_guard guard(lock);
          modes.push_back(match);
        },
        timers, lane, MatchButtonOptions{.tool = tool, .toolTimeLimit = toolTimeLimit});
  }
  void pass(std::chrono::milliseconds time) {
    for (auto done = 0ms; done < time; done += kStep) {
      clock.Advance(kStep);
      lane.Flush();
    }
  }
  std::vector<bool> modeChanges() {
    std::lock_guard guard(lock);
    return modes;
  }
  void clearModes() {
    std::lock_guard guard(lock);
    modes.clear();
  }

  static constexpr auto kStep = 5ms;
  std::chrono::milliseconds toolTimeLimit = 10s;
  fixtures::TempDir dir;
  fixtures::FakeTool button{dir.path(), "pairgpio"};
  fixtures::FakeTool strip{dir.path(), "ws2812b"};
  fixtures::LogCapture log;
  Lights lights{{.tool = strip.path(), .configFile = dir / "light.cfg"}};
  std::mutex lock;
  std::vector<bool> modes;
  common::ManualClock clock;
  common::TimerQueue timers{clock};
  common::SerialQueue lane;
  std::unique_ptr<MatchButton> watcher;  // ends first
};

TEST_F(MatchButtonTest, HeldButtonEntersMatchModeForItsDurationWithAFlash) {
  dir.write("light.cfg", "0.7");
  lights.setBrightness(0.5);  // what the operator set last; saved on entry
  button.setOutput("1");
  start(button.path());
  pass(5s);
  EXPECT_EQ(button.callCount(), 4u) << "one reading a second, 5 ms after the tick";
  EXPECT_TRUE(modeChanges().empty());

  // First seen held at 5.005 s: the ticks at 6, 7 and 8 s see it held for 3 s at most, the one
  // at 9 s for longer.
  button.setOutput("0");
  pass(3s);
  EXPECT_TRUE(modeChanges().empty());
  pass(1s);
  EXPECT_EQ(modeChanges(), std::vector<bool>{true});
  EXPECT_EQ(strip.calls(), (std::vector<Args>{{"-t", "1", "-b", "0x7f", "-c", "0", "255", "255"},
                                              {"-b", "0x40"}}));
  EXPECT_EQ(dir.read("light.cfg"), "0.500000");
  EXPECT_TRUE(log.contains("In Mode: MATCH"));

  // Match mode takes no readings: the reader waits with the one it has.
  button.setOutput("1");
  const auto calls = button.callCount();
  pass(59s);
  EXPECT_LE(button.callCount(), calls + 1);
  EXPECT_EQ(modeChanges(), std::vector<bool>{true});
  pass(1s);
  EXPECT_EQ(modeChanges(), (std::vector<bool>{true, false}));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"In Mode: MATCH", "In Mode: NORMAL"}));
  pass(3s);
  EXPECT_GE(button.callCount(), calls + 3) << "readings go on after match mode";
  for (const auto& call : button.calls()) EXPECT_EQ(call, Args{"-g"});
}

TEST_F(MatchButtonTest, ReleasedAndHeldAgainEntersAgain) {
  button.setOutput("0");
  start(button.path());
  // Held from the start: the tick at 4 s enters.
  pass(4s);
  ASSERT_EQ(modeChanges(), std::vector<bool>{true});
  button.setOutput("1");
  pass(60s);
  ASSERT_EQ(modeChanges(), (std::vector<bool>{true, false}));
  pass(3s);
  EXPECT_EQ(modeChanges().size(), 2u);
  button.setOutput("0");
  pass(5s);
  EXPECT_EQ(modeChanges(), (std::vector<bool>{true, false, true}));
  pass(60s);
  EXPECT_EQ(modeChanges(), (std::vector<bool>{true, false, true, false}));
}

TEST_F(MatchButtonTest, OnlyAnExactZeroIsAHeldButton) {
  for (const std::string& output :
       std::vector<std::string>{"0\n", " 0", "", std::string("\0", 1), "\xff"}) {
    SCOPED_TRACE(output);
    button.setOutput(output);
    button.clearCalls();
    start(button.path());
    pass(11s);
    watcher.reset();
    EXPECT_EQ(button.callCount(), 10u);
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
    clearModes();
    start(c.tool);
    pass(3s);
    EXPECT_TRUE(modeChanges().empty());
    pass(1s);
    EXPECT_EQ(modeChanges(), std::vector<bool>{true});
    // Past the match duration the last reading stays "released": no second entry.
    pass(70s);
    watcher.reset();
    EXPECT_EQ(modeChanges(), (std::vector<bool>{true, false}));
    if (c.tool == button.path()) {
      EXPECT_GE(button.callCount(), c.name == std::string("fails") ? 70u : 0u)
          << "a failed run is tried again at every tick";
    }
  }
}

// A tool that hangs is killed at its time limit (real time: it is a child program), and the next
// tick reads the button again.
TEST_F(MatchButtonTest, AHungToolIsKilledAndTheReaderGoesOn) {
  toolTimeLimit = 2s;
  button.setOutput("1");
  button.setDelay(1000s);
  start(button.path());
  pass(2s);  // one run, at 1.005 s, killed
  EXPECT_EQ(button.callCount(), 1u);
  EXPECT_TRUE(
      log.contains(button.path().string() + ": no end within 2 s, killed with its process group"));
  button.setDelay(0ms);
  pass(4s);  // released from 2.005 s on: the tick at 4 s does not enter
  EXPECT_TRUE(modeChanges().empty());
  button.setOutput("0");
  pass(5s);
  EXPECT_EQ(modeChanges(), std::vector<bool>{true});
}

// The watcher goes in match mode: the end of match mode that was still to come never comes.
TEST_F(MatchButtonTest, EndingTheWatcherDropsThePendingEndOfMatchMode) {
  button.setOutput("0");
  start(button.path());
  pass(4s);
  ASSERT_EQ(modeChanges(), std::vector<bool>{true});
  watcher.reset();
  const auto calls = button.callCount();
  pass(70s);
  EXPECT_EQ(modeChanges(), std::vector<bool>{true});
  EXPECT_EQ(button.callCount(), calls);
}

}  // namespace
}  // namespace brevakt::device
