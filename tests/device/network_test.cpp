/*
 * Checks the path from the text a network script prints to the yellow signal on the light strip.
 * Fake tools stand for the script and the strip and record their arguments, and the text is parsed
 * into a map whose address decides what the watch does. The watch runs its checks on a lane when a
 * manual clock makes them due, so a test moves the time and then flushes the lane before it counts
 * anything. The cycle it starts blinks in real time on another thread, so its start has to be
 * waited for.
 */
#include "device/network.h"

#include <gtest/gtest.h>

#include <memory>

#include "fixtures/eventually.h"
#include "fixtures/fake_tool.h"
#include "fixtures/log_capture.h"
#include "fixtures/temp_dir.h"

namespace brevakt::device {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using Entries = std::vector<StatusMap::Entry>;

// Pieces are split at commas and need exactly one "=", so "a=b=c" and "noequals" are dropped.
// Blanks are trimmed around key and value but kept inside, and a colon is added to the key. A
// repeated key takes the newer value at its first place: "b=1,a=2,b=3" gives b as 3, then a as 2.
// Empty keys and values are kept.
TEST(ParseStrToMap, KeepsFirstPlacesAndSkipsMalformedPieces) {
  const struct {
    std::string text;
    Entries expected;
  } cases[] = {
      {"IP=192.168.1.20, MAC=aa:bb:cc:dd:ee:ff",
       {{"IP:", "192.168.1.20"}, {"MAC:", "aa:bb:cc:dd:ee:ff"}}},
      {"ip=1,ip=2", {{"ip:", "2"}}},
      {"b=1,a=2,b=3", {{"b:", "3"}, {"a:", "2"}}},
      {"a=b=c,noequals,x=1", {{"x:", "1"}}},
      {" \tkey \n= value with blanks \r\n", {{"key:", "value with blanks"}}},
      {"=,=v,k=", {{":", "v"}, {"k:", ""}}},
      {"", {}},
      {",,,", {}},
      {std::string("k=\0\xff", 4), {{"k:", std::string("\0\xff", 2)}}},
      {"ip=0.0.0.0,mac=00:00:00:00:00:00", {{"ip:", "0.0.0.0"}, {"mac:", "00:00:00:00:00:00"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseStrToMap(c.text).entries(), c.expected) << c.text;
}

TEST(ParseStrToMap, CopesWithVeryLongOutput) {
  std::string text;
  // The 20000 pieces use 500 keys, so each is overwritten 39 times. The last number divisible by
  // 500 is 19500, which is what k0 must hold, still in first place.
  for (int i = 0; i < 20000; ++i)
    text += "k" + std::to_string(i % 500) + "=" + std::to_string(i) + ",";
  const StatusMap map = parseStrToMap(text);
  ASSERT_EQ(map.size(), 500u);
  EXPECT_EQ(map.entries().front(), StatusMap::Entry("k0:", "19500"));
  // Many different keys: the work has to stay proportional to the length.
  text.clear();
  for (int i = 0; i < 50000; ++i) text += "key" + std::to_string(i) + "=v,";
  EXPECT_EQ(parseStrToMap(text).size(), 50000u);
}

class NetworkTest : public ::testing::Test {
 protected:
  // The directory comes first because the script is created in it, and the script before the
  // network, which takes its path.
  fixtures::TempDir dir;
  fixtures::FakeTool script{dir.path(), "netcli.sh"};
  Network network{script.path()};
};

TEST_F(NetworkTest, CommandGivesOutputAndErrorOnlyWhenTheScriptSucceeds) {
  script.setOutput("out;");
  script.setError("err");
  // Takes the path as a parameter, so the same command can also be tried on a missing file and on
  // a directory, which must both give an error. On success, standard output comes first and the
  // error text follows it directly.
  const auto run = [](const std::filesystem::path& script) {
    return runNetworkCommand(script, {"eth", "status"}, 60s);
  };
  EXPECT_EQ(run(script.path()).value_or("failed"), "out;err");
  script.setExitStatus(1);
  EXPECT_EQ(run(script.path()).error().message, "exit status 1");
  EXPECT_FALSE(run(dir / "absent"));
  EXPECT_FALSE(run(dir.path()));
}

TEST_F(NetworkTest, StatusMapsAskTheirInterfaceAndFallBackWhenSilent) {
  script.setOutputFor({"eth", "status"}, "IP=10.0.0.1,MAC=aa");
  script.setOutputFor({"wifi", "status"}, "SSID=home,IP=10.0.0.2\n");
  EXPECT_EQ(network.getEthMap().entries(), (Entries{{"IP:", "10.0.0.1"}, {"MAC:", "aa"}}));
  EXPECT_EQ(network.getWiFiMap().entries(), (Entries{{"SSID:", "home"}, {"IP:", "10.0.0.2"}}));
  // The fallback keys are lower case, while an address is looked up under "IP:", so a fallback map
  // never passes as a network with an address.
  const Entries fallback{{"ip:", "0.0.0.0"}, {"mac:", "00:00:00:00:00:00"}};
  // No output was set for the 4g arguments, so the script succeeds in silence, and an empty answer
  // gives the fallback just as a failure does.
  EXPECT_EQ(network.get4GMap().entries(), fallback);
  EXPECT_EQ(script.calls(),
            (std::vector<Args>{{"eth", "status"}, {"wifi", "status"}, {"4g", "status"}}));

  script.setExitStatus(3);  // output of a failed run does not count
  EXPECT_EQ(network.getEthMap().entries(), fallback);
  Network absent(dir / "absent");
  EXPECT_EQ(absent.getWiFiMap().entries(), fallback);
}

TEST_F(NetworkTest, NetworkNamesKeepOrderWithoutBlanksOrEmptyNames) {
  // Names are split at commas and trimmed, and empty ones are dropped. The blank inside "office
  // net" stays, since it is part of the name.
  script.setOutputFor({"wifi", "list"}, " home , ,office net,,guest\n");
  EXPECT_EQ(network.getWiFiSSIDs(), (std::vector<std::string>{"home", "office net", "guest"}));
  script.setOutputFor({"wifi", "list"}, "");
  EXPECT_TRUE(network.getWiFiSSIDs().empty());
  script.setExitStatus(1);
  script.setOutputFor({"wifi", "list"}, "home");
  EXPECT_TRUE(network.getWiFiSSIDs().empty());
}

// Line feeds around the word are tolerated, but a space, a carriage return or a capital letter
// makes it a different word. The printed line repeats the output unchanged, line feeds included.
TEST_F(NetworkTest, FourGIsEnabledOnlyOnTheExactWord) {
  const struct {
    std::string output;
    bool enabled;
  } cases[] = {
      {"enabled", true},   {"enabled\n", true},    {"\n\nenabled\n\n", true}, {"Enabled", false},
      {" enabled", false}, {"enabled\r\n", false}, {"disabled", false},       {"", false},
  };
  for (const auto& c : cases) {
    script.setOutputFor({"4g", "isenabled"}, c.output);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(network.check4GEnabled(), c.enabled) << c.output;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "4G status is: " + c.output + "\n");
  }
  // The right word from a failed run must still read as not enabled.
  script.setOutputFor({"4g", "isenabled"}, "enabled");
  script.setExitStatus(1);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(network.check4GEnabled());
  ::testing::internal::GetCapturedStdout();
}

TEST_F(NetworkTest, FourGSwitchOpensOrCloses) {
  ::testing::internal::CaptureStdout();
  network.set4GStatus(true);
  network.set4GStatus(false);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "To Set 4G status: true\nTo Set 4G status: false\n");
  EXPECT_EQ(script.calls(), (std::vector<Args>{{"4g", "open"}, {"4g", "close"}}));
}

// Quotes, semicolons and "$(reboot)" have to arrive literally, which holds only if no shell
// interprets them. Names that look like options and empty strings must each stay one argument in
// their place.
TEST_F(NetworkTest, JoinPassesNameAndPasswordAsSingleUnchangedArgumentsAndNeverShowsThePassword) {
  fixtures::LogCapture log;
  // The script prints something on every join, so the check for an empty log also proves that its
  // output is not logged.
  script.setOutput("echoing everything it was given");
  const std::pair<std::string, std::string> cases[] = {
      {"My Home", "pa ss word"},
      {"it's \"quoted\"", "'; rm -rf / #"},
      {"-rf", "--help"},
      {"net;reboot", "$(reboot)`reboot`"},
      {"", ""},
  };
  for (const auto& [ssid, password] : cases) {
    script.clearCalls();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    network.connectWiFi(ssid, password);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(script.calls(), (std::vector<Args>{{"wifi", "set", ssid, password}}));
    EXPECT_NE(out.find(ssid), std::string::npos);
    // An empty password is found in any text at position 0, so the search would fail for the last
    // case without this condition.
    if (!password.empty()) {
      EXPECT_EQ(out.find(password), std::string::npos);
      EXPECT_EQ(err.find(password), std::string::npos);
    }
  }
  EXPECT_TRUE(log.messages().empty());
  // Nothing beside the script's own records was written.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().filename() == "netcli.sh.calls") continue;
    EXPECT_EQ(fixtures::readFile(entry.path()).find("pa ss word"), std::string::npos)
        << entry.path();
  }
}

TEST(HoldsAddress, NeedsEightCharactersAndNotTheZeroAddress) {
  const struct {
    std::string status;
    bool held;
  } cases[] = {
      {"IP=10.0.0.1", true},      {"IP=1.2.3.4", false},   {"IP=0.0.0.0", false},
      {"ip=192.168.1.1", false},  {"IP=", false},          {"", false},
      {"IP= 192.168.1.1 ", true}, {"IP=fe80::1234", true},
  };
  for (const auto& c : cases) EXPECT_EQ(holdsAddress(parseStrToMap(c.status)), c.held) << c.status;
}

// The watch's periods pass on a manual clock; only the yellow cycle blinks in real time.
class NetworkWatchTest : public ::testing::Test {
 protected:
  void startWatch() { watch = std::make_unique<NetworkWatch>(network, lights, timers, lane); }
  // Moves the time on and waits for the checks that became due.
  void pass(std::chrono::milliseconds time) {
    // Advancing only makes the checks due; they run on the lane. Without the flush a test would
    // count script runs that are still to come.
    clock.Advance(time);
    lane.Flush();
  }
  void setAddresses(const std::string& eth, const std::string& wifi) {
    script.setOutputFor({"eth", "status"}, "IP=" + eth);
    script.setOutputFor({"wifi", "status"}, "IP=" + wifi);
  }
  // Counts script runs, not checks: a check asks Ethernet first and Wi-Fi only when that gives no
  // address, so it adds one or two.
  std::size_t checks() const { return script.callCount(); }
  // Each pass of the yellow cycle has one run with this colour, so counting those gives the passes
  // and leaves out off runs and steady changes.
  std::size_t yellowPasses() const {
    std::size_t n = 0;
    for (const auto& call : strip.calls())
      n += call == Args({"-b", "0x7f", "-c", "255", "255", "0"});
    return n;
  }

  fixtures::TempDir dir;
  fixtures::FakeTool script{dir.path(), "netcli.sh"};
  fixtures::FakeTool strip{dir.path(), "ws2812b"};
  Network network{script.path()};
  fixtures::LogCapture log;
  Lights lights{{.tool = strip.path(), .configFile = dir / "light.cfg", .blink = 10ms}};
  common::ManualClock clock;
  common::TimerQueue timers{clock};
  common::SerialQueue lane;
  // Declared last so that it is destroyed first, while the network, lights, timers and lane it was
  // given still exist.
  std::unique_ptr<NetworkWatch> watch;  // stopped first
};

TEST_F(NetworkWatchTest, EthernetAddressIsEnoughAndWiFiIsOnlyAskedWithoutOne) {
  setAddresses("10.0.0.1", "");
  startWatch();
  pass(59s);
  EXPECT_EQ(checks(), 0u) << "the first check comes a minute after the start";
  pass(1s);
  EXPECT_EQ(checks(), 1u);
  pass(60s);
  pass(60s);
  EXPECT_EQ(script.calls(), std::vector<Args>(3, Args({"eth", "status"})));

  // The Ethernet address is now too short to count, so this check makes two runs: 3 before plus 2
  // gives 5, and the Wi-Fi question is the fifth record, at index 4.
  setAddresses("1.2.3.4", "192.168.1.9");
  pass(60s);
  EXPECT_EQ(checks(), 5u);
  EXPECT_EQ(script.calls()[4], Args({"wifi", "status"}));
  pass(30s);
  EXPECT_EQ(checks(), 5u) << "with an address the checks stay a minute apart";
  pass(30s);
  EXPECT_EQ(checks(), 7u);
  EXPECT_FALSE(lights.IsLightHeld());
  EXPECT_EQ(strip.callCount(), 0u);
}

TEST_F(NetworkWatchTest, BlinksYellowWithoutAddressAndRestoresTheBrightnessWhenOneIsBack) {
  dir.write("light.cfg", "0.300000");
  lights.setBrightness(0.3);
  setAddresses("0.0.0.0", "1.2.3.4");
  startWatch();
  pass(60s);
  // The cycle takes the hold on its own thread.
  ASSERT_TRUE(fixtures::eventually([&] { return lights.IsLightHeld() && strip.callCount() >= 4; }));
  EXPECT_EQ(strip.calls()[0], Args({"-b", "0x7f", "-c", "255", "255", "0"}));
  // Checks without address come every 30 s, and start no second cycle.
  const auto before = checks();
  pass(29s);
  EXPECT_EQ(checks(), before);
  pass(1s);
  // One check without an Ethernet address, so two more runs. The first check after the start came
  // at 60 s; the next ones follow at 30 s while the address is missing.
  EXPECT_EQ(checks(), before + 2);
  pass(30s);
  EXPECT_EQ(checks(), before + 4);

  setAddresses("", "192.168.1.20");
  pass(30s);
  EXPECT_TRUE(log.contains("To restore light."));
  // The restore waits for the cycle's last run: once the check is over, the strip is steady.
  EXPECT_FALSE(lights.IsLightHeld());
  EXPECT_EQ(strip.calls().back(), Args({"-b", "0x26"}));
  const auto count = strip.callCount();
  // Kept so that the end of the test can tell a new yellow cycle from the passes recorded before
  // the restore.
  const auto passes = yellowPasses();
  pass(30s);
  EXPECT_EQ(checks(), before + 6) << "with the address back the checks are a minute apart";
  pass(30s);
  EXPECT_EQ(checks(), before + 8);
  EXPECT_EQ(strip.callCount(), count) << "nothing after the restore";
  EXPECT_EQ(dir.read("light.cfg"), "0.300000");

  // Lost again: a new cycle starts.
  setAddresses("", "");
  // A full minute, because the last check still found an address and so set the long period.
  pass(60s);
  ASSERT_TRUE(
      fixtures::eventually([&] { return lights.IsLightHeld() && yellowPasses() > passes; }));
}

// Both cycles blink here. When the address is back, the watch frees the strip from the red one as
// well and restores the saved 0.7, sent as 0x59.
TEST_F(NetworkWatchTest, ReturningNetworkEndsARedSignalToo) {
  lights.setBrightness(0.7);
  setAddresses("", "");
  (void)lights.SaveLight();  // a camera fault
  lights.RedCycleLight();
  startWatch();
  pass(60s);
  ASSERT_TRUE(fixtures::eventually([&] { return yellowPasses() > 0; }));
  setAddresses("10.10.10.10", "");
  pass(30s);
  EXPECT_FALSE(lights.IsLightHeld());
  EXPECT_EQ(strip.calls().back(), Args({"-b", "0x59"}));
  const auto count = strip.callCount();
  pass(60s);
  EXPECT_EQ(strip.callCount(), count);
}

TEST_F(NetworkWatchTest, BrokenScriptReadsAsNoAddress) {
  // The length is given because the text ends in a zero byte, which a plain C string would cut
  // off. It holds no "=", so it parses to an empty map and thus to no address.
  script.setOutput(std::string("\xff\xfe garbage without pairs \0", 26));
  script.setDelay(20ms);
  startWatch();
  pass(60s);
  ASSERT_TRUE(fixtures::eventually([&] { return lights.IsLightHeld() && strip.callCount() >= 2; }));
  script.setExitStatus(1);
  setAddresses("10.0.0.1", "");  // ignored: the script fails
  const auto before = checks();
  // Moved one period at a time so that each check ends before the next is due. Two checks of two
  // runs each make the 4 expected below.
  for (int i = 0; i < 2; ++i) pass(30s);
  EXPECT_EQ(checks(), before + 4);
  EXPECT_TRUE(lights.IsLightHeld());
}

// The script's runs are killed at their limits (real time: the script is a child program); a
// killed status run reads as no address, and the watch's next check runs as usual.
TEST_F(NetworkWatchTest, AHungScriptIsKilledAndTheWatchGoesOn) {
  // Both limits are far below the script's 1000 s delay. They differ so that the log message shows
  // which one ended a run.
  Network limited{script.path(), {.run = 2s, .wifiJoin = 3s}};
  setAddresses("10.0.0.1", "");
  script.setDelay(1000s);
  watch = std::make_unique<NetworkWatch>(limited, lights, timers, lane);
  pass(60s);
  EXPECT_EQ(checks(), 2u) << "Ethernet, then Wi-Fi";
  EXPECT_EQ(
      log.count(script.path().string() + ": no end within 2 s, killed with its process group"), 2);
  ASSERT_TRUE(fixtures::eventually([&] { return lights.IsLightHeld(); }));

  script.setDelay(0ms);
  pass(30s);
  // Only one run more, since Ethernet answers again and Wi-Fi is not asked. The same check ends
  // the yellow signal.
  EXPECT_EQ(checks(), 3u);
  EXPECT_FALSE(lights.IsLightHeld());

  // A join waits for the access point: it has a limit of its own.
  script.setDelay(1000s);
  limited.connectWiFi("Home", "secret");
  EXPECT_TRUE(
      log.contains(script.path().string() + ": no end within 3 s, killed with its process group"));
  // The watch uses the network declared in this test, which is destroyed before the fixture's
  // members, so the watch has to end here.
  watch.reset();
}

// The watch goes while a slow check runs and its yellow cycle blinks: the check ends, the cycle
// stops after its pass, and no check comes any more.
TEST_F(NetworkWatchTest, EndingTheWatchStopsItsChecksAndItsCycle) {
  setAddresses("", "");
  startWatch();
  pass(60s);
  ASSERT_TRUE(fixtures::eventually([&] { return yellowPasses() > 0; }));
  script.setDelay(50ms);
  clock.Advance(30s);  // a check is under way or about to be
  // Ending the watch waits for the check and the cycle, so the counts taken after it are final and
  // ten more minutes must not change them.
  watch.reset();
  const auto checked = checks();
  const auto blinked = strip.callCount();
  // The last record is the cycle's own off run with its colour arguments: the pass is completed,
  // but no steady brightness is sent when the watch ends.
  EXPECT_EQ(strip.calls().back(), Args({"-b", "0x0", "-c", "0", "0", "0"}));
  pass(10min);
  EXPECT_EQ(checks(), checked);
  EXPECT_EQ(strip.callCount(), blinked);
}

}  // namespace
}  // namespace brevakt::device
