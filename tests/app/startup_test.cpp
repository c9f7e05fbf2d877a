// The built program, started as a separate process in a temporary working directory.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <thread>

#include "fixtures/child_process.h"
#include "fixtures/eventually.h"
#include "fixtures/fake_tool.h"
#include "fixtures/temp_dir.h"

namespace brevakt::app {
namespace {

using namespace std::chrono_literals;
using brevakt::fixtures::ChildProcess;

const std::filesystem::path kBinDir = BREVAKT_BIN_DIR;
// A termination signal closes the program cleanly, but it is no end the operator asked for.
constexpr int kTerminated = 128 + SIGTERM;

// Each test gets a fresh fixture and so a temporary directory of its own for lock file, settings,
// log and output. Tests therefore do not meet each other's lock, and nothing stored by one test is
// seen by another.
class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"active.en.toml", "active.zh_CN.toml"}) {
      std::filesystem::copy_file(kBinDir / f, work / f);
    }
  }

  // The message files belong to the program's version: a test that changes them runs its own
  // copy of the program beside them.
  void ownProgram() { std::filesystem::copy_file(kBinDir / "brevakt", work / "brevakt"); }

  std::unique_ptr<ChildProcess> start(const std::string& name,
                                      std::map<std::string, std::string> env = {}) {
    std::map<std::string, std::string> base{{"QT_QPA_PLATFORM", "offscreen"},
                                            {"XDG_CONFIG_HOME", (work / "config").string()},
                                            {"BREVAKT_SAVE_DIR", (work / "save").string()}};
    // merge() adds only the names that env lacks, so a value given by the test wins: a
    // BREVAKT_SAVE_DIR passed in stays and the default is left out.
    env.merge(base);
    // Returns without waiting for the program to come up; callers wait for a line of its output. A
    // copy made by ownProgram() is preferred, so that call must come before this one.
    return std::make_unique<ChildProcess>(ChildProcess::Options{
        .program =
            std::filesystem::exists(work / "brevakt") ? work / "brevakt" : kBinDir / "brevakt",
        .args = {},
        .workDir = work.path(),
        .env = env,
        .outputFile = work / (name + ".out")});
  }

  // Read anew at each call, which lets tests poll it until the running program has written its
  // settings.
  std::string storedPreferences() const {
    return fixtures::readFile(work / "config" / "com.quorvel.shotting.conf");
  }

  std::filesystem::path lockFile() const { return work / ".target-app.lock"; }

  fixtures::TempDir work;
};

TEST_F(Program, SecondCopyStepsAsideAndTerminationClosesCleanly) {
  auto first = start("first");
  // The second copy may start only now: before this line the first might not hold the lock yet,
  // and either of them could win.
  ASSERT_TRUE(first->waitForOutput("Target Version: 2.0.0 for-mqtt", 20s)) << first->output();
  EXPECT_TRUE(std::filesystem::exists(lockFile()));

  auto second = start("second");
  EXPECT_EQ(second->wait(20s), 0);
  EXPECT_EQ(second->output(), "程序已经在运行中\n");
  EXPECT_TRUE(first->running());
  EXPECT_TRUE(std::filesystem::exists(lockFile()));

  first->signal(SIGTERM);
  // The status is 128 + 15 = 143; the removed lock file below shows that the program closed by
  // itself instead of being killed by the signal.
  EXPECT_EQ(first->wait(20s), kTerminated) << first->output();
  EXPECT_FALSE(std::filesystem::exists(lockFile()));

  const std::string log = fixtures::readFile(work / "save" / "brevakt.log");
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(\d\d:\d\d:\d\d\.\d{3} INFO Target Version: 2\.0\.0 for-mqtt\n)")))
      << log;
}

TEST_F(Program, StaleLockFileDoesNotBlock) {
  // The file exists but no process holds a lock on it, so its presence alone must not count as a
  // running copy.
  work.write(".target-app.lock", "left by a crashed copy");
  auto p = start("p");
  ASSERT_TRUE(p->waitForOutput("Target Version", 20s)) << p->output();
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(20s), kTerminated);
  EXPECT_FALSE(std::filesystem::exists(lockFile()));
}

TEST_F(Program, TargetIdIsDrawnOnceAndKept) {
  auto first = start("first");
  ASSERT_TRUE(first->waitForOutput("Target Version", 20s));
  // The identity may be stored later than the version line is printed; a termination before that
  // would leave nothing to compare.
  ASSERT_TRUE(fixtures::eventually(
      [&] { return storedPreferences().find("TargetId=") != std::string::npos; }));
  first->signal(SIGTERM);
  ASSERT_EQ(first->wait(20s), kTerminated);

  std::smatch m;
  // The match keeps iterators into this string, so it needs a named copy that lives as long as m
  // is used.
  const std::string stored = storedPreferences();
  ASSERT_TRUE(std::regex_search(stored, m, std::regex(R"(TargetId=(\d+)\n)"))) << stored;
  EXPECT_LT(std::stoi(m[1]), 1 << 20);

  auto second = start("second");
  ASSERT_TRUE(second->waitForOutput("Target Version", 20s));
  second->signal(SIGTERM);
  ASSERT_EQ(second->wait(20s), kTerminated);
  // The whole file is compared: a second run may neither draw a new identity nor alter any other
  // setting.
  EXPECT_EQ(storedPreferences(), stored);
  EXPECT_EQ(fixtures::readFile(work / "target_id"), m[1].str() + "\n");

  // The settings store is lost: the guns' identity comes back from the working directory.
  std::filesystem::remove(work / "config" / "com.quorvel.shotting.conf");
  auto third = start("third");
  ASSERT_TRUE(third->waitForOutput(
      "TargetId missing from the settings: restored " + m[1].str() + " from target_id", 20s))
      << third->output();
  ASSERT_TRUE(fixtures::eventually(
      [&] { return storedPreferences().find("TargetId=" + m[1].str()) != std::string::npos; }));
  third->signal(SIGTERM);
  ASSERT_EQ(third->wait(20s), kTerminated);
}

TEST_F(Program, ScoringModeComesFromTheStoredPreference) {
  // Without a stored value the mode is off. Writing the file anew also drops the identity of the
  // round before, so the wait below sees what this run stored.
  for (const auto& [stored, logged] :
       {std::pair{"", "Precise scoring: false"},
        std::pair{"PreciseScoring=true\n", "Precise scoring: true"}}) {
    work.write("config/com.quorvel.shotting.conf", std::string("[General]\n") + stored);
    auto p = start("p");
    EXPECT_TRUE(p->waitForOutput(logged, 20s)) << p->output();
    // Once the identity is stored the window is up and a termination closes it cleanly.
    ASSERT_TRUE(fixtures::eventually(
        [&] { return storedPreferences().find("TargetId=") != std::string::npos; }));
    p->signal(SIGTERM);
    ASSERT_EQ(p->wait(20s), kTerminated);
  }
}

TEST_F(Program, UnopenableLockFileIsReported) {
  // A directory in the lock file's place cannot be opened for writing, whatever rights the test
  // runs with.
  std::filesystem::create_directory(lockFile());
  auto p = start("p");
  // A failure, so that a supervisor tries again.
  EXPECT_EQ(p->wait(20s), 1);
  EXPECT_EQ(p->output().rfind("无法打开锁文件: ", 0), 0u) << p->output();
}

TEST_F(Program, SaveDirectoryThatCannotBeMadeAbortsStartUp) {
  // A path below a plain file can never be created, even by root, whom a lack of rights would not
  // stop.
  work.write("file", "");
  auto p = start("p", {{"BREVAKT_SAVE_DIR", (work / "file" / "save").string()}});
  const auto status = p->wait(20s);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_NE(p->output().find("INFO Set Log failed: "), std::string::npos) << p->output();
}

TEST_F(Program, MissingMessageFileIsNamed) {
  ownProgram();
  std::filesystem::remove(work / "active.zh_CN.toml");
  auto p = start("p");
  const auto status = p->wait(20s);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_NE(p->output().find("active.zh_CN.toml"), std::string::npos) << p->output();
  EXPECT_FALSE(std::filesystem::exists(lockFile()));
}

TEST_F(Program, MissingMessageIdEndsWithStatusTwoNamingIt) {
  ownProgram();
  work.write("active.en.toml", "OK = \"OK\"\n");
  work.write("active.zh_CN.toml", "OK = \"OK\"\n");
  auto p = start("p");
  EXPECT_EQ(p->wait(20s), 2) << p->output();
  // The first text looked up is the first panel's title.
  EXPECT_NE(p->output().find("message \"Records\" not found in language \"en\""), std::string::npos)
      << p->output();
}

TEST_F(Program, DeadCameraKeepsTheSavedBrightness) {
  work.write("light.cfg", "0.700000");
  auto p = start("p", {{"BREVAKT_CAMERA", (work / "no-such-frame.png").string()}});
  ASSERT_TRUE(p->waitForOutput("Error opening video capture device", 20s)) << p->output();
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(20s), kTerminated) << p->output();
  EXPECT_EQ(fixtures::readFile(work / "light.cfg"), "0.700000");
}

TEST_F(Program, DeviceProgramsAndDiscoveryWaitsComeFromTheEnvironment) {
  work.write("light.cfg", "0.500000");
  std::filesystem::create_directory(work / "devices");
  const fixtures::FakeTool strip(work / "devices", "ws2812b");
  const fixtures::FakeTool button(work / "devices", "pairgpio");
  button.setOutput("1");  // not held
  // A camera that works: a missing one would hold the strip with its red signal.
  cv::imwrite((work / "face.png").string(), cv::Mat(800, 1280, CV_8UC3, cv::Scalar::all(110)));
  // The waiting limit of 60 s below is shorter than the default window, so the test passes only
  // when the 0.5 s given here are used.
  auto p = start("p", {{"BREVAKT_DEVICE_PROGRAMS", (work / "devices").string()},
                       {"BREVAKT_CAMERA", (work / "face.png").string()},
                       {"BREVAKT_DISCOVERY_START_DELAY", "0"},
                       {"BREVAKT_DISCOVERY_WINDOW", "0.5"}});
  // Without the variables the window would close 140 s after the start.
  ASSERT_TRUE(p->waitForOutput("MQTT server is not set!", 60s)) << p->output();
  EXPECT_TRUE(p->waitForOutput("Start UDP listener...", 1s)) << p->output();
  // The saved brightness goes to the stand-in strip, whose code for 0.5 is 64.
  ASSERT_TRUE(fixtures::eventually(
      [&] {
        const auto calls = strip.calls();
        // 0.5 arrives as 64, written 0x40. The whole list is searched since other calls may come
        // before it.
        return std::find(calls.begin(), calls.end(), std::vector<std::string>{"-b", "0x40"}) !=
               calls.end();
      },
      20s));
  ASSERT_TRUE(fixtures::eventually([&] { return button.callCount() > 0; }, 20s));
  EXPECT_EQ(button.calls().front(), (std::vector<std::string>{"-g"}));
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(20s), kTerminated) << p->output();
}

// The children of process parent, from /proc.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string status = fixtures::readFile(e.path() / "status");
    const auto at = status.find("\nPPid:");
    // "\nPPid:" has 6 characters, and atoi() skips the white space after it. The leading line
    // break keeps the search to the start of a line.
    if (at != std::string::npos && std::atoi(status.c_str() + at + 6) == parent) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

// Under the supervisor, as the service runs it: the program's watchdog keeps it from being ended
// while it works, and a program that stops (SIGSTOP) or is terminated by anyone but the service's
// stop comes back.
TEST_F(Program, UnderTheSupervisorItIsWatchedAndComesBack) {
  ChildProcess supervisor({.program = kBinDir / "brevakt-supervise",
                           // The parts tick once a second: the watchdog's time leaves room for a
                           // slow build (sanitizers) on a loaded machine.
                           .args = {"--watchdog", "6", "--restart-delay", "0.2", "--grace", "3",
                                    (kBinDir / "brevakt").string()},
                           .workDir = work.path(),
                           .env = {{"QT_QPA_PLATFORM", "offscreen"},
                                   {"XDG_CONFIG_HOME", (work / "config").string()},
                                   {"BREVAKT_SAVE_DIR", (work / "save").string()},
                                   {"BREVAKT_WATCHDOG_BEAT", "1"}},
                           .outputFile = work / "supervise.out"});
  // The program's output reaches the supervisor's output file, so each occurrence of this line
  // stands for one start that got as far as listening.
  const auto starts = [&] {
    const std::string out = supervisor.output();
    std::size_t n = 0;
    for (auto at = out.find("Start UDP listener..."); at != std::string::npos;
         at = out.find("Start UDP listener...", at + 1)) {
      ++n;
    }
    return n;
  };
  const auto program = [&] {
    const auto children = childrenOf(supervisor.pid());
    // Between two starts there is no child and the result is -1. The test looks for a positive
    // number first, since kill() with -1 signals every process it may reach.
    return children.size() == 1 ? children.front() : -1;
  };
  ASSERT_TRUE(fixtures::eventually([&] { return starts() == 1; }, 60s)) << supervisor.output();
  // Well past the watchdog's time, alive.
  std::this_thread::sleep_for(10s);
  const std::string log = fixtures::readFile(work / "supervise.log");
  EXPECT_EQ(log, "") << log;
  EXPECT_EQ(starts(), 1u);

  ASSERT_GT(program(), 0);
  ::kill(program(), SIGSTOP);
  ASSERT_TRUE(fixtures::eventually([&] { return starts() == 2; }, 60s)) << supervisor.output();
  // A stopped process still exists, so only the missing beats give it away; the 6.0 s are the
  // --watchdog value.
  EXPECT_NE(fixtures::readFile(work / "supervise.log").find(" gave no sign of life for 6.0 s"),
            std::string::npos)
      << fixtures::readFile(work / "supervise.log");

  ASSERT_TRUE(fixtures::eventually([&] { return program() > 0; }, 30s));
  ::kill(program(), SIGTERM);
  ASSERT_TRUE(fixtures::eventually([&] { return starts() == 3; }, 60s)) << supervisor.output();
  // 143 is the program's own status after SIGTERM. Since the signal did not come through the
  // supervisor, the program is started again.
  EXPECT_NE(fixtures::readFile(work / "supervise.log").find(" ended with status 143 after "),
            std::string::npos)
      << fixtures::readFile(work / "supervise.log");

  supervisor.signal(SIGTERM);
  // A termination of the supervisor itself is the service's stop: it ends the program too, which
  // the removed lock file shows, and returns 0.
  EXPECT_EQ(supervisor.wait(60s), 0) << supervisor.output();
  EXPECT_FALSE(std::filesystem::exists(lockFile()));
}

TEST(Restart, TheNewCopyGetsTheLockWithTheSameArgumentsAndOnlyTheStandardStreams) {
  fixtures::TempDir work;
  ChildProcess first({.program = kBinDir / "restart_probe",
                      .args = {"--lang=zh"},
                      .workDir = work.path(),
                      .env = {},
                      .outputFile = work / "first.out"});
  // The probe ends with 1 when restart() returns and with 3 when it finds the lock held, so 0
  // means that the first copy handed over.
  EXPECT_EQ(first.wait(20s), 0) << first.output();
  // The copy is not the process waited for above and writes its line only after the first has
  // gone, so the log is polled.
  ASSERT_TRUE(fixtures::eventually(
      [&] {
        return fixtures::readFile(work / "probe.log").find("restarted=1") != std::string::npos;
      },
      20s));
  const std::string log = fixtures::readFile(work / "probe.log");
  const std::regex line(R"(pid=(\d+) restarted=(\d) fds=(\d+) arg=(\S*)\n)");
  std::vector<std::smatch> lines;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it) {
    lines.push_back(*it);
  }
  ASSERT_EQ(lines.size(), 2u) << log;
  // Different process numbers: the copy is a new process and not the old one running a new image.
  EXPECT_NE(lines[0][1], lines[1][1]);
  EXPECT_EQ(lines[0][2], "0");
  EXPECT_EQ(lines[1][2], "1");
  // The first copy opened /dev/null before restarting. Its own count is not checked, because
  // whoever runs the test may have passed it some.
  EXPECT_EQ(lines[1][3], "0") << "descriptors beyond the standard streams reached the copy";
  EXPECT_EQ(lines[1][4], "--lang=zh");
  // The copy starts while the first still holds the lock; "held" would mean that it gave up
  // instead of waiting.
  EXPECT_EQ(log.find("held"), std::string::npos) << log;
}

}  // namespace
}  // namespace brevakt::app
