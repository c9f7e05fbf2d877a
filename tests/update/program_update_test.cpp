// The built program updating itself: started in a program directory of its own with
// "AutoUpdate" on (the default) and the update address on a loopback server.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iostream>

#include "fixtures/child_process.h"
#include "fixtures/eventually.h"
#include "fixtures/temp_dir.h"
#include "update/test_support.h"
#include "update/update_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brevakt::fixtures::ChildProcess;
using brevakt::fixtures::eventually;
using brevakt::fixtures::readFile;
using brevakt::fixtures::TempDir;
using update_test::UpdateServer;
namespace fixtures = brevakt::fixtures;

const fs::path kBinDir = BREVAKT_BIN_DIR;

class ProgramUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp / "prog");
    for (const char* f : {"brevakt", "active.en.toml", "active.zh_CN.toml"}) {
      fs::copy_file(kBinDir / f, tmp / "prog" / f);
    }
  }

  // A release of version 9.9.9 whose program runs body (after answering "--version"), signed with
  // the key the test build trusts.
  void publish(const std::string& body) {
    fs::remove_all(tmp / "new");
    fs::create_directories(tmp / "new");
    for (const char* f : {"active.en.toml", "active.zh_CN.toml"}) {
      fs::copy_file(kBinDir / f, tmp / "new" / f);
    }
    std::ofstream(tmp / "new/brevakt") << update_test::versionScript("9.9.9", body);
    fs::permissions(tmp / "new/brevakt", fs::perms(0755));
    ChildProcess release(
        {RELEASE_TOOL,
         {"--from", (tmp / "new").string(), "--out", (tmp / "www").string(), "--sign",
          std::string(BREVAKT_SOURCE_DIR) + "/tests/update/keys/test-update.pem"},
         tmp.path(),
         {},
         tmp / "release.out"});
    ASSERT_EQ(release.wait(60s), 0) << release.output();
    for (const char* suffix : {"", ".checksum", ".version", ".sig"}) {
      server.set(update_test::kPackagePath + suffix,
                 {readFile(tmp / ("www/update.tar.gz" + std::string(suffix)))});
    }
  }

  std::map<std::string, std::string> environment() const {
    return {{"QT_QPA_PLATFORM", "offscreen"},
            {"XDG_CONFIG_HOME", (tmp / "config").string()},
            {"BREVAKT_SAVE_DIR", (tmp / "save").string()},
            {"BREVAKT_CAMERA", (tmp / "no-camera.png").string()},
            {"BREVAKT_UPDATE_URL", server.url()},
            {"BREVAKT_UPDATE_START_DELAY", "0.2"},
            {"BREVAKT_UPDATE_GOOD_AFTER", "1"}};
  }

  std::unique_ptr<ChildProcess> start() {
    return std::make_unique<ChildProcess>(ChildProcess::Options{.program = tmp / "prog/brevakt",
                                                                .args = {},
                                                                .workDir = tmp / "prog",
                                                                .env = environment(),
                                                                .outputFile = tmp / "program.out"});
  }

  // The program as its service runs it.
  std::unique_ptr<ChildProcess> supervised() {
    return std::make_unique<ChildProcess>(ChildProcess::Options{
        .program = kBinDir / "brevakt-supervise",
        .args = {"--versions", (tmp / "prog/versions").string(), (tmp / "prog/brevakt").string()},
        .workDir = tmp / "prog",
        .env = environment(),
        .outputFile = tmp / "program.out"});
  }

  int downloads() const {
    int n = 0;
    for (const auto& r : server.requests()) n += r.ends_with("?version=2.0.0");
    return n;
  }

  // A REQUEST from a gun is answered by whichever copy of the program runs.
  static bool answersTheGun() {
    fixtures::TempDir work;
    ChildProcess gun({kBinDir / "brevakt-gun",
                      {"--gun", "update-gun", "--wait", "1000", "REQUEST"},
                      work.path(),
                      {},
                      work / "gun.out"});
    return gun.wait(30s) == 0 && gun.output().find("type: ACK") != std::string::npos;
  }

  TempDir tmp;
  UpdateServer server;
};

TEST_F(ProgramUpdate, InstallsTheReleaseAndRestartsIntoTheNewVersion) {
  publish("echo \"new $(pwd)\" > started-new");
  auto program = start();
  ASSERT_TRUE(eventually([&] { return fs::exists(tmp / "prog/started-new"); }, 60s))
      << program->output();
  EXPECT_EQ(readFile(tmp / "prog/started-new"), "new " + (tmp / "prog").string() + "\n");
  EXPECT_EQ(program->wait(20s), 0) << program->output();
  // The running version stays as it was; the new one lives in its own directory.
  EXPECT_EQ(readFile(tmp / "prog/brevakt"), readFile(kBinDir / "brevakt"));
  EXPECT_EQ(readFile(tmp / "prog/versions/9.9.9/brevakt"), readFile(tmp / "new/brevakt"));
  bool askedWithVersion = false;
  for (const auto& r : server.requests()) askedWithVersion |= r.ends_with("?version=2.0.0");
  EXPECT_TRUE(askedWithVersion);
}

TEST_F(ProgramUpdate, WrongChecksumChangesNothingAndTheProgramRunsOn) {
  publish("exit 0");
  server.set(update_test::kPackagePath + ".checksum", {std::string(128, 'a')});
  auto program = start();
  ASSERT_TRUE(program->waitForOutput("Upgrade error: version 9.9.9 refused", 60s))
      << program->output();
  EXPECT_TRUE(program->running());
  EXPECT_EQ(downloads(), 0);
  EXPECT_FALSE(fs::exists(tmp / "prog/versions/9.9.9"));
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(20s), 128 + SIGTERM) << program->output();
}

// A release whose program fails at once: the program that installed it starts it twice, then
// puts its own version back in its own process, and never downloads that package again.
TEST_F(ProgramUpdate, AReleaseThatDoesNotComeUpIsRolledBack) {
  publish("exit 1");
  auto program = start();
  ASSERT_TRUE(program->waitForOutput("was rolled back to 2.0.0", 90s)) << program->output();
  ASSERT_TRUE(program->waitForOutput("failed before (installation or first start)", 60s))
      << program->output();
  EXPECT_EQ(downloads(), 1);
  EXPECT_FALSE(fs::exists(tmp / "prog/versions/9.9.9"));
  ASSERT_TRUE(eventually([&] { return answersTheGun(); }, 30s)) << program->output();
  // The old version came back in the same process: it stops as the test's own child.
  EXPECT_TRUE(program->running());
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(30s), 128 + SIGTERM) << program->output();
  EXPECT_FALSE(fs::exists(tmp / "prog/.target-app.lock"));
}

// The same under the supervisor, which the service runs: the new version cannot even start, and
// the supervisor puts the old one back; the gun is answered within 30 s of the failed start.
TEST_F(ProgramUpdate, TheSupervisorRollsBackAReleaseThatCannotStart) {
  publish("exit 1");
  auto program = supervised();
  ASSERT_TRUE(program->waitForOutput("ended with status 1 on trial", 90s)) << program->output();
  const auto failedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(program->waitForOutput("was rolled back to 2.0.0", 30s)) << program->output();
  ASSERT_TRUE(eventually([&] { return answersTheGun(); }, 30s)) << program->output();
  const auto back = std::chrono::steady_clock::now() - failedAt;
  EXPECT_LT(back, 30s);
  std::cout << "the old version answered the gun "
            << std::chrono::duration_cast<std::chrono::milliseconds>(back).count()
            << " ms after the new one first failed\n";
  ASSERT_TRUE(program->waitForOutput("failed before (installation or first start)", 60s))
      << program->output();
  EXPECT_EQ(downloads(), 1);
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(30s), 0) << program->output();
}

// A new version that comes up marks itself good once it has run a while; the supervisor then
// starts it as a proved version.
TEST_F(ProgramUpdate, ANewVersionThatComesUpProvesItself) {
  fs::create_directories(tmp / "prog/factory");
  std::ofstream(tmp / "prog/factory/brevakt") << update_test::versionScript("1.0.0", "exit 3");
  fs::permissions(tmp / "prog/factory/brevakt", fs::perms(0755));
  fs::create_directories(tmp / "prog/versions/2.0.0");
  for (const char* f : {"brevakt", "active.en.toml", "active.zh_CN.toml"}) {
    fs::rename(tmp / "prog" / f, tmp / "prog/versions/2.0.0" / f);
  }
  const std::string sum(128, 'c');
  std::ofstream(tmp / "prog/versions/state")
      << "brevakt versions 1\ncurrent 2.0.0\nprevious\ntrial " << sum << "\ntrial-starts 0\n";
  auto program = std::make_unique<ChildProcess>(
      ChildProcess::Options{.program = kBinDir / "brevakt-supervise",
                            .args = {"--versions", (tmp / "prog/versions").string(),
                                     (tmp / "prog/factory/brevakt").string()},
                            .workDir = tmp / "prog",
                            .env = environment(),
                            .outputFile = tmp / "program.out"});
  ASSERT_TRUE(program->waitForOutput("Version 2.0.0 has proved itself", 60s)) << program->output();
  EXPECT_NE(program->output().find("starting " + (tmp / "prog/versions/2.0.0/brevakt").string() +
                                   " on trial"),
            std::string::npos);
  const std::string state = readFile(tmp / "prog/versions/state");
  EXPECT_NE(state.find("trial \n"), std::string::npos) << state;
  EXPECT_NE(state.find("current 2.0.0\n"), std::string::npos) << state;
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(30s), 0) << program->output();
}

}  // namespace
