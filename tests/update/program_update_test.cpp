// The built program updating itself: started in a program directory of its own with
// "AutoUpdate" on (the default) and the update address on a loopback server.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "fixtures/child_process.h"
#include "fixtures/eventually.h"
#include "fixtures/temp_dir.h"
#include "update/update_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brevakt::fixtures::ChildProcess;
using brevakt::fixtures::eventually;
using brevakt::fixtures::readFile;
using brevakt::fixtures::TempDir;
using update_test::UpdateServer;

const fs::path kBinDir = BREVAKT_BIN_DIR;

class ProgramUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp / "prog");
    fs::create_directories(tmp / "new");
    for (const char* f : {"brevakt", "active.en.toml", "active.zh_CN.toml"}) {
      fs::copy_file(kBinDir / f, tmp / "prog" / f);
      if (std::string(f) != "brevakt") fs::copy_file(kBinDir / f, tmp / "new" / f);
    }
    // The new version only says that it was started, where and how.
    std::ofstream(tmp / "new/brevakt") << "#!/bin/sh\necho \"new $(pwd)\" > started-new\n";
    fs::permissions(tmp / "new/brevakt", fs::perms(0755));
    ChildProcess release(
        {RELEASE_TOOL,
         {"--from", (tmp / "new").string(), "--out", (tmp / "www").string(), "--version", "9.9.9"},
         tmp.path(),
         {},
         tmp / "release.out"});
    ASSERT_EQ(release.wait(60s), 0) << release.output();
  }

  std::unique_ptr<ChildProcess> start() {
    return std::make_unique<ChildProcess>(
        ChildProcess::Options{.program = tmp / "prog/brevakt",
                              .args = {},
                              .workDir = tmp / "prog",
                              .env = {{"QT_QPA_PLATFORM", "offscreen"},
                                      {"XDG_CONFIG_HOME", (tmp / "config").string()},
                                      {"BREVAKT_SAVE_DIR", (tmp / "save").string()},
                                      {"BREVAKT_CAMERA", (tmp / "no-camera.png").string()},
                                      {"BREVAKT_UPDATE_URL", server.url()},
                                      {"BREVAKT_UPDATE_START_DELAY", "0.2"}},
                              .outputFile = tmp / "program.out"});
  }

  TempDir tmp;
  UpdateServer server;
};

TEST_F(ProgramUpdate, InstallsTheReleaseAndRestartsIntoTheNewVersion) {
  server.publish("9.9.9", readFile(tmp / "www/update.tar.gz"),
                 readFile(tmp / "www/update.tar.gz.checksum"));
  auto program = start();
  ASSERT_TRUE(eventually([&] { return fs::exists(tmp / "prog/started-new"); }, 60s))
      << program->output();
  EXPECT_EQ(readFile(tmp / "prog/started-new"), "new " + (tmp / "prog").string() + "\n");
  EXPECT_EQ(program->wait(20s), 0) << program->output();
  EXPECT_EQ(readFile(tmp / "prog/brevakt"), readFile(tmp / "new/brevakt"));
  bool askedWithVersion = false;
  for (const auto& r : server.requests()) askedWithVersion |= r.ends_with("?version=2.0.0");
  EXPECT_TRUE(askedWithVersion);
}

TEST_F(ProgramUpdate, WrongChecksumChangesNothingAndTheProgramRunsOn) {
  server.publish("9.9.9", readFile(tmp / "www/update.tar.gz"), std::string(128, 'a'));
  auto program = start();
  ASSERT_TRUE(program->waitForOutput("Upgrade error: updated file has wrong checksum", 60s))
      << program->output();
  EXPECT_TRUE(program->running());
  EXPECT_EQ(readFile(tmp / "prog/brevakt"), readFile(kBinDir / "brevakt"));
  EXPECT_FALSE(fs::exists(tmp / "prog/started-new"));
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(20s), 0) << program->output();
}

}  // namespace
