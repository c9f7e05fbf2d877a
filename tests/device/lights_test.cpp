/*
 * Drives Lights against a fake tool that records the arguments of its runs, a brightness file in a
 * temporary directory and a captured log. A test calls Lights, the tool runs as a child program,
 * and the recorded argument lists are compared in order. Steady changes, a flash and two blinking
 * cycles share one strip, and a hold flag keeps steady changes away while a cycle blinks. Tests
 * that look at the end of a cycle clear the flag first and then restore, because the restore waits
 * for the cycle's last run and so fixes the order of the records.
 */
#include "device/lights.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "fixtures/eventually.h"
#include "fixtures/fake_tool.h"
#include "fixtures/log_capture.h"
#include "fixtures/temp_dir.h"

namespace brevakt::device {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Runs are compared as whole argument lists, so these must match word for word. kOff carries a
// colour as well, which tells a cycle's off run from a steady change to dark, recorded as just
// "-b", "0x0".
const Args kRedOn{"-b", "0x7f", "-c", "0", "255", "0"};
const Args kYellowOn{"-b", "0x7f", "-c", "255", "255", "0"};
const Args kOff{"-b", "0x0", "-c", "0", "0", "0"};
const Args kFlash{"-t", "1", "-b", "0x7f", "-c", "0", "255", "255"};

class LightsTest : public ::testing::Test {
 protected:
  // Each call builds fresh options on the same tool and file, so several Lights in one test share
  // the saved brightness. A test picks a short blink to see many passes, or a long one to keep a
  // cycle waiting between two runs.
  LightOptions options(std::chrono::milliseconds blink = 30ms) const {
    return {.tool = strip.path(), .configFile = dir / "light.cfg", .blink = blink};
  }
  // The flash is left out on purpose: this accepts just the runs that the red and yellow cycles
  // make.
  bool isBlinkRun(const Args& a) const { return a == kRedOn || a == kYellowOn || a == kOff; }

  // Declared before the tool because the tool is created inside this directory; members are
  // destroyed in reverse order, so the directory outlives it.
  fixtures::TempDir dir;
  fixtures::FakeTool strip{dir.path(), "ws2812b"};
  fixtures::LogCapture log;
};

TEST_F(LightsTest, SendsTheBrightnessCode) {
  const struct {
    double brightness;
    const char* code;
  } cases[] = {
      {0.0, "0x0"},
      {-0.2, "0x0"},
      {std::numeric_limits<double>::quiet_NaN(), "0x0"},
      {0.3, "0x26"},
      {0.5, "0x40"},
      {0.7, "0x59"},
      {0.004, "0x1"},
      {0.999, "0x7f"},
      {1.0, "0x7f"},
      {2.0, "0x7f"},
      {std::numeric_limits<double>::infinity(), "0x7f"},
  };
  Lights lights(options());
  for (const auto& c : cases) {
    // Cleared for each case so that the comparison also proves that one SetLight makes exactly one
    // run.
    strip.clearCalls();
    lights.SetLight(c.brightness);
    EXPECT_EQ(strip.calls(), std::vector<Args>{Args({"-b", c.code})}) << c.brightness;
  }
}

TEST_F(LightsTest, FirstStartCreatesTheFileDarkAndSetsTheStripDark) {
  Lights lights(options());
  lights.RestoreLight();
  EXPECT_EQ(dir.read("light.cfg"), "0.000000");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "light.cfg").c_str(), &st), 0);
  // The mask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the expected mode is 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  EXPECT_EQ(strip.calls(), std::vector<Args>{Args({"-b", "0x0"})});
}

TEST_F(LightsTest, RestoreReadsOneNumberAndKeepsTheBrightnessOtherwise) {
  // A leading number counts and whatever follows it is ignored, so "1.5abc" reads as 1.5. Text
  // without a leading number, or 10000 nines, which overflow a double, leaves the 0.25 set before.
  // The value is not clamped: -0.2 stays -0.2, and only the code sent to the strip is limited.
  const struct {
    std::string file;
    double expected;  // the brightness before the restore is 0.25
  } cases[] = {
      {"0.700000", 0.7}, {" 0.5\n", 0.5},      {"7e-1", 0.7},
      {"+0.3", 0.3},     {"0.3 0.9 1.0", 0.3}, {"1.5abc", 1.5},
      {"bright", 0.25},  {"", 0.25},           {std::string("\0\xff\x01", 3), 0.25},
      {"-0.2", -0.2},    {",0.7", 0.25},       {std::string(10000, '9'), 0.25},
      {"+-0.3", 0.25},
  };
  for (const auto& c : cases) {
    Lights lights(options());
    lights.setBrightness(0.25);
    dir.write("light.cfg", c.file);
    strip.clearCalls();
    lights.RestoreLight();
    EXPECT_DOUBLE_EQ(lights.brightness(), c.expected) << c.file.substr(0, 20);
    EXPECT_EQ(dir.read("light.cfg"), c.file) << "a restore only reads the file";
    // Fatal on a mismatch, because the next line indexes the first call. The single run is
    // expected even when the file gave no number: the kept 0.25 is then sent as 0x20.
    ASSERT_EQ(strip.callCount(), 1u);
    EXPECT_EQ(strip.calls()[0][1], fmt::format("{:#x}", brightnessCode(c.expected)));
  }
}

TEST_F(LightsTest, SaveWritesSixDecimalsWithoutLineEnd) {
  Lights lights(options());
  // Longer than any text saved below, so a save that overwrote only the start of the file would
  // leave a tail and fail the comparison.
  dir.write("light.cfg", "0.123456789 and more text");
  for (const auto& [value, text] :
       std::vector<std::pair<double, std::string>>{{0.7, "0.700000"},
                                                   {1.0, "1.000000"},
                                                   {0.3333333, "0.333333"},
                                                   {-0.2, "-0.200000"},
                                                   {12.5, "12.500000"}}) {
    lights.setBrightness(value);
    (void)lights.SaveLight();
    EXPECT_EQ(dir.read("light.cfg"), text);
  }
  // Setting and saving the brightness never runs the tool; only the file changes.
  EXPECT_EQ(strip.callCount(), 0u);
}

// A power cut can come at any instant of a save; the file must hold the old or the new brightness,
// never nothing. A child saves without end and is killed at varying points.
TEST_F(LightsTest, KilledWhileSavingLeavesAWholeFile) {
  dir.write("light.cfg", "0.250000");
  // The file is not reset between rounds: each round starts from whichever whole value the last
  // one left, which is why both values are accepted every time.
  for (int round = 0; round < 30; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child stays in this endless loop until it is killed, so it never returns into the test
    // or destroys the fixture's directory, which the parent still uses.
    if (child == 0) {
      Lights lights(options());
      for (bool high = true;; high = !high) {
        lights.setBrightness(high ? 0.75 : 0.25);
        (void)lights.SaveLight();
      }
    }
    // The wait grows from 200 microseconds in round 0 to 4173 in round 29, so that the kill lands
    // at different points of start-up and saving.
    std::this_thread::sleep_for(std::chrono::microseconds(200 + 137 * round));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const std::string text = dir.read("light.cfg");
    EXPECT_TRUE(text == "0.250000" || text == "0.750000")
        << "round " << round << ": '" << text << "'";
  }
}

TEST_F(LightsTest, UnwritableFileGoesToTheFatalHandlerWithStatusOne) {
  // Declared before the Lights object because the handler writes to it by reference. This handler
  // returns instead of ending the process, so the calls carry on and SaveLight can report false.
  std::vector<std::pair<std::string, int>> fatal;
  const LightOptions o{
      .tool = strip.path(),
      .configFile = dir / "gone" / "light.cfg",
      .fatal = [&](const std::string& text, int status) { fatal.emplace_back(text, status); }};
  Lights lights(o);
  EXPECT_FALSE(lights.SaveLight());
  // The restore of a file that cannot be read recreates it, and so fails the same way.
  lights.RestoreLight();
  ASSERT_EQ(fatal.size(), 2u);
  for (const auto& [text, status] : fatal) {
    EXPECT_THAT(text, ::testing::MatchesRegex("open .*/gone/light.cfg: No such file or directory"));
    EXPECT_EQ(status, 1);
  }
}

// Saving before any restore must not replace the file with the brightness of a new object, or the
// 0.7 would be lost at start-up.
TEST_F(LightsTest, SignalRaisedBeforeTheRestoreKeepsTheSavedBrightness) {
  dir.write("light.cfg", "0.700000");
  Lights lights(options());
  // A camera that cannot be opened saves the brightness before start-up restores it.
  (void)lights.SaveLight();
  EXPECT_EQ(dir.read("light.cfg"), "0.700000");
  lights.RestoreLight();
  EXPECT_DOUBLE_EQ(lights.brightness(), 0.7);
}

TEST_F(LightsTest, FlashIgnoresTheHoldFlag) {
  // With a blink of 10 s the red cycle makes its first run and then waits, so the second flash is
  // certain to be the last record and not be followed by an off run.
  Lights lights(options(10s));
  lights.FlashLight();
  lights.RedCycleLight();
  ASSERT_TRUE(fixtures::eventually([&] { return strip.callCount() >= 2; }));
  lights.FlashLight();
  const auto calls = strip.calls();
  EXPECT_EQ(calls.front(), kFlash);
  EXPECT_EQ(calls.back(), kFlash);
}

TEST_F(LightsTest, FailedRunsAreReportedAndCyclesGoOnBlinking) {
  strip.setExitStatus(2);
  Lights lights(options(5ms));
  lights.SetLight(0.5);
  lights.FlashLight();
  // Steady and flash failures go to the logger, one message each, while the cycles write theirs to
  // stderr. The logger is therefore checked before the cycle starts.
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"Error: exit status 2", "Error: exit status 2"}));

  ::testing::internal::CaptureStderr();
  lights.RedCycleLight();
  // Six runs are three passes of on and off, which shows that a failing run does not end the
  // cycle.
  EXPECT_TRUE(fixtures::eventually([&] { return strip.callCount() >= 6; }));
  lights.ClearHoldLight();
  lights.RestoreLight();  // waits for the cycle's last run
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Failed to execute light cmd: exit status 2\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Failed to execute light cmd 2: exit status 2\n"), std::string::npos) << err;
}

// The time limit is real time (the tool is a child program): a run that hangs is killed at it.
TEST_F(LightsTest, AHungToolIsKilledAndTheNextChangeGoesThrough) {
  // The tool would take 1000 s, far beyond the 2 s limit set here, so SetLight can only come back
  // in time because the run is killed.
  LightOptions o = options();
  o.toolTimeLimit = 2s;
  Lights lights(o);
  strip.setDelay(1000s);
  lights.SetLight(0.5);
  EXPECT_TRUE(
      log.contains(strip.path().string() + ": no end within 2 s, killed with its process group"));
  EXPECT_TRUE(log.contains("Error: no end within 2 s"));
  strip.setDelay(0ms);
  strip.clearCalls();
  lights.SetLight(0.3);
  EXPECT_EQ(strip.calls(), std::vector<Args>{Args({"-b", "0x26"})});
}

TEST_F(LightsTest, WithoutTheToolNothingRunsButTheFileIsKept) {
  // The yellow cycle normally blocks its caller, so the call below would hang the test if a
  // missing tool did not make it return at once. Neither cycle may take the hold, since nothing
  // would be blinking.
  Lights lights({.tool = dir / "absent", .configFile = dir / "light.cfg", .blink = 10ms});
  lights.setBrightness(0.7);
  lights.SetLight(0.7);
  lights.FlashLight();
  lights.RedCycleLight();
  EXPECT_FALSE(lights.IsLightHeld());
  lights.YellowCycleLight();  // returns at once
  EXPECT_FALSE(lights.IsLightHeld());
  (void)lights.SaveLight();
  EXPECT_EQ(dir.read("light.cfg"), "0.700000");
  lights.RestoreLight();
  EXPECT_TRUE(log.messages().empty());

  // A directory exists at the tool's path but cannot be run, so a check for mere existence would
  // not be enough.
  std::filesystem::create_directory(dir / "tooldir");
  Lights dirTool({.tool = dir / "tooldir", .configFile = dir / "light.cfg", .blink = 10ms});
  dirTool.RedCycleLight();
  EXPECT_FALSE(dirTool.IsLightHeld());
}

TEST_F(LightsTest, RedCycleBlinksInItsOwnTaskUntilTheFlagIsCleared) {
  Lights lights(options(10ms));
  lights.RedCycleLight();
  EXPECT_TRUE(lights.IsLightHeld());
  ASSERT_TRUE(fixtures::eventually([&] { return strip.callCount() >= 4; }));
  lights.ClearHoldLight();
  lights.RestoreLight();
  const auto calls = strip.calls();
  ASSERT_GE(calls.size(), 5u);
  // Even places hold red runs and odd ones off runs. The last record is left out because it
  // belongs to the restore, which sends 0x0 as no file was saved before.
  for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
    EXPECT_EQ(calls[i], i % 2 == 0 ? kRedOn : kOff) << i;
  }
  EXPECT_EQ(calls.back(), Args({"-b", "0x0"}));
}

// A camera that is back ends the red signal: the strip shows the steady brightness again after
// the red cycle's last run, or goes on blinking yellow when the network signal holds it too.
TEST_F(LightsTest, EndingTheRedCycleGivesTheStripBackToWhatItShowedBefore) {
  Lights lights(options(10ms));
  lights.setBrightness(0.5);
  (void)lights.SaveLight();
  lights.RedCycleLight();
  ASSERT_TRUE(fixtures::eventually([&] { return strip.callCount() >= 3; }));
  lights.EndRedCycleLight();
  EXPECT_FALSE(lights.IsLightHeld());
  auto calls = strip.calls();
  EXPECT_EQ(calls.back(), Args({"-b", "0x40"}));
  // Five blink periods: a cycle that was still alive would have made another run by then.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(strip.calls().size(), calls.size());  // no run after the restore

  strip.clearCalls();
  lights.EndRedCycleLight();  // no red cycle: nothing happens
  EXPECT_EQ(strip.callCount(), 0u);

  // The yellow cycle blocks, so it needs a thread of its own. That thread is joined at the end of
  // the test, which can only finish because the flag is cleared before.
  std::jthread yellow([&] { lights.YellowCycleLight(); });
  ASSERT_TRUE(fixtures::eventually([&] { return strip.callCount() >= 1; }));
  lights.RedCycleLight();
  ASSERT_TRUE(fixtures::eventually([&] {
    const auto c = strip.calls();
    return std::count(c.begin(), c.end(), kRedOn) >= 1;
  }));
  lights.EndRedCycleLight();
  EXPECT_TRUE(lights.IsLightHeld());
  strip.clearCalls();
  ASSERT_TRUE(fixtures::eventually([&] {
    const auto c = strip.calls();
    return std::count(c.begin(), c.end(), kYellowOn) >= 2;
  }));
  calls = strip.calls();
  // The red cycle may end its pass in progress; after that only yellow blinks.
  const auto lastRed = std::find(calls.rbegin(), calls.rend(), kRedOn);
  // Counted from the end, the distance is the number of runs after the last red one. At least two
  // must follow, so red may appear early in the records but not at their end.
  EXPECT_TRUE(lastRed == calls.rend() || lastRed - calls.rbegin() >= 2);
  lights.ClearHoldLight();
}

TEST_F(LightsTest, HeldStripTakesNoSteadyChangesButTheLatestIsRestored) {
  Lights lights(options(10ms));
  lights.RedCycleLight();
  lights.setBrightness(0.3);
  lights.SetLight(0.3);
  (void)lights.SaveLight();
  // The second pair of calls shows that each save replaces the last even while the strip is held:
  // 0.3 and 0.7 are logged as 38 and 89, but neither reaches the strip.
  lights.setBrightness(0.7);
  lights.SetLight(0.7);
  (void)lights.SaveLight();
  lights.RestoreLight();
  EXPECT_EQ(dir.read("light.cfg"), "0.700000");
  for (const auto& call : strip.calls()) EXPECT_TRUE(isBlinkRun(call));
  EXPECT_TRUE(log.contains("Light Got Hold when set light: 38 "));
  EXPECT_TRUE(log.contains("Light Got Hold when set light: 89 "));
  EXPECT_TRUE(log.contains("Light Got Hold when restore light."));

  // Set but not saved, so the restore below has to take 0.7 from the file and not 0.0 from memory.
  lights.setBrightness(0.0);  // the file holds the operator's choice
  lights.ClearHoldLight();
  lights.RestoreLight();
  EXPECT_EQ(strip.calls().back(), Args({"-b", "0x59"}));
  EXPECT_DOUBLE_EQ(lights.brightness(), 0.7);
}

TEST_F(LightsTest, YellowCycleRunsInTheCallerUntilTheFlagIsCleared) {
  Lights lights(options(10ms));
  // Atomic because the caller's thread writes it while the test reads it. It must still be false
  // while the cycle blinks, which proves that the call blocks.
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    lights.YellowCycleLight();
    returned = true;
  });
  ASSERT_TRUE(fixtures::eventually([&] { return strip.callCount() >= 3; }));
  EXPECT_TRUE(lights.IsLightHeld());
  EXPECT_FALSE(returned);
  lights.ClearHoldLight();
  caller.join();
  const auto calls = strip.calls();
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i], i % 2 == 0 ? kYellowOn : kOff);
  EXPECT_EQ(calls.size() % 2, 0u) << "a pass ends with its off run";
}

// Red and yellow blink at once, the tool is slow, and the flag is cleared at different moments of
// their passes: once the restore has returned, the steady brightness is what the strip shows and
// nothing comes after it.
TEST_F(LightsTest, RestoreComesAfterTheLastRunOfEveryOverlappingCycle) {
  // Each run takes 15 ms and each blink 20 ms, so the waits below clear the flag during runs as
  // well as between them.
  strip.setDelay(15ms);
  for (auto clearAfter : {0ms, 7ms, 20ms, 35ms, 50ms}) {
    SCOPED_TRACE(clearAfter.count());
    auto lights = std::make_unique<Lights>(options(20ms));
    dir.write("light.cfg", "0.5");
    std::thread yellow([&] { lights->YellowCycleLight(); });
    // The yellow cycle takes the hold on its own thread. Clearing the flag before that would have
    // no effect, and the cycle would then blink without end.
    ASSERT_TRUE(fixtures::eventually([&] { return lights->IsLightHeld(); }));
    lights->RedCycleLight();
    std::this_thread::sleep_for(clearAfter);
    lights->ClearHoldLight();
    lights->RestoreLight();
    const std::size_t count = strip.callCount();
    EXPECT_EQ(strip.calls().back(), Args({"-b", "0x40"}));
    // Every cycle's thread ended: whatever run could still come has come by now.
    yellow.join();
    // Destroyed only after the yellow thread is joined, since that thread works on the object. The
    // count is compared after this, when no cycle is left to add a run.
    lights.reset();
    EXPECT_EQ(strip.callCount(), count) << "a run after the restore";
    strip.clearCalls();
  }
}

}  // namespace
}  // namespace brevakt::device
