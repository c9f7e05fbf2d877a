/*
 * Runs the install probe as a child process, first to the end to count its file operations, then
 * once for each of them with a kill just before it. After each kill it opens the store as the next
 * start would and compares directory snapshots with those of the old version and of a complete new
 * one.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "fixtures/child_process.h"
#include "fixtures/temp_dir.h"
#include "update/package.h"
#include "update/test_support.h"
#include "update/versions.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brevakt::fixtures::ChildProcess;
using brevakt::fixtures::readFile;
using brevakt::fixtures::TempDir;
using brevakt::update::makeTarGz;
using brevakt::update::VersionStore;
using update_test::snapshot;
using update_test::versionScript;

// Kills an installation before each of its file operations in turn; at the next start the old
// version runs untouched, or the new one, whole, and nothing of the installation is left.
TEST(InstallFault, KillAtAnyStepLeavesOneWholeVersionAtTheNextStart) {
  TempDir tmp;
  const fs::path prog = tmp / "prog";
  fs::create_directories(prog / "resources");
  std::ofstream(prog / "brevakt") << versionScript("2.0.0");
  fs::permissions(prog / "brevakt", fs::perms(0755));
  for (const char* f : {"active.en.toml", "active.zh_CN.toml", "resources/a.ttf"}) {
    std::ofstream(prog / f) << "old " << f;
  }
  // Taken before the first run, so that every later comparison is with the untouched program
  // directory.
  const auto oldVersion = snapshot(prog);
  std::vector<brevakt::update::PackEntry> entries{
      {"resources/icons/", "", 0755, 1'600'000'000, true},
      {"brevakt", versionScript("2.1.0"), 0755, 1'600'000'000}};
  for (const char* f : {"active.en.toml", "active.zh_CN.toml", "resources/a.ttf"}) {
    entries.push_back({f, "new " + std::string(f), 0644, 1'600'000'000});
  }
  const auto pkg = makeTarGz(entries);
  ASSERT_TRUE(pkg.ok());
  tmp.write("update.tar.gz", *pkg);

  auto run = [&](int killAt) {
    ChildProcess child({INSTALL_PROBE,
                        {(tmp / "update.tar.gz").string(), (prog / "brevakt").string(),
                         (tmp / "versions").string(), "2.1.0", std::to_string(killAt)},
                        tmp.path(),
                        {},
                        tmp / "probe.out"});
    const auto status = child.wait(30s);
    // A child that does not end in time gives -1, which matches neither 0 nor the status of a
    // kill.
    return std::make_pair(status.value_or(-1), child.output());
  };

  // The probe counts its steps from 1, so 0 never matches and the installation runs to its end.
  auto [status, output] = run(0);
  ASSERT_EQ(status, 0) << output;
  // "steps: " has seven characters, so the number starts 7 after the match; stoi stops at the line
  // end.
  const int steps = std::stoi(output.substr(output.find("steps: ") + 7));
  // With hardly any steps reported, the loop below would pass while testing next to nothing.
  ASSERT_GT(steps, 10);
  const auto newVersion = snapshot(tmp / "versions/2.1.0");

  int olds = 0, news = 0;
  for (int k = 1; k <= steps; ++k) {
    SCOPED_TRACE("killed before step " + std::to_string(k));
    // Each round starts without versions/, so step k is reached from the same state as in the
    // counting run.
    fs::remove_all(tmp / "versions");
    std::tie(status, output) = run(k);
    // 128 + 9 = 137. Another status means that the probe failed or finished before reaching step
    // k.
    ASSERT_EQ(status, 128 + SIGKILL) << output;
    VersionStore store(tmp / "versions");
    // Nothing else tidies up in this test: the leftovers must be gone once next() has returned.
    const auto launch = store.next(prog / "brevakt", "2.0.0");
    EXPECT_EQ(snapshot(prog), oldVersion);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp / "versions")) {
      left.push_back(e.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    if (launch.exe == prog / "brevakt") {
      ++olds;
      EXPECT_TRUE(left.empty() || left == std::vector<std::string>{"state"});
    } else {
      ++news;
      EXPECT_EQ(launch.exe, tmp / "versions/2.1.0/brevakt");
      EXPECT_EQ(snapshot(tmp / "versions/2.1.0"), newVersion);
      EXPECT_EQ(left, (std::vector<std::string>{"2.1.0", "state"}));
    }
  }
  // The new version becomes current in one atomic replacement of the state, after the last step
  // the probe can be killed at: every kill leaves the old version.
  EXPECT_EQ(olds, steps);
  // If a step were ever reported after that replacement, a kill there would be counted here, and
  // both expected counts would have to change.
  EXPECT_EQ(news, 0);
}

}  // namespace
