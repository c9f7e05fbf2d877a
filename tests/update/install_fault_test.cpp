#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "fixtures/child_process.h"
#include "fixtures/temp_dir.h"
#include "update/install.h"
#include "update/package.h"
#include "update/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brevakt::fixtures::ChildProcess;
using brevakt::fixtures::TempDir;
using brevakt::update::makeTarGz;
using brevakt::update::recoverInterruptedUpdate;
using update_test::snapshot;

void writeProgram(const fs::path& dir, const std::string& version) {
  fs::remove_all(dir);
  fs::create_directories(dir / "resources");
  for (const char* f : {"brevakt", "active.en.toml", "active.zh_CN.toml", "resources/a.ttf"}) {
    std::ofstream(dir / f) << version << " " << f;
  }
  fs::permissions(dir / "brevakt", fs::perms(0755));
}

// Kills an installation before each of its file operations in turn; after the recovery that the
// next start runs, the program directory holds the old or the new version, whole, and nothing
// of the installation is left.
TEST(InstallFault, KillAtAnyStepLeavesOneWholeVersionAfterRecovery) {
  TempDir tmp;
  const fs::path prog = tmp / "prog";
  writeProgram(prog, "new");
  fs::create_directories(prog / "resources/icons");
  std::vector<brevakt::update::PackEntry> entries{
      {"resources/icons/", "", 0755, 1'600'000'000, true}};
  for (const char* f : {"brevakt", "active.en.toml", "active.zh_CN.toml", "resources/a.ttf"}) {
    entries.push_back(
        {f, "new " + std::string(f), f == std::string("brevakt") ? 0755u : 0644u, 1'600'000'000});
  }
  const auto newVersion = snapshot(prog);
  writeProgram(prog, "old");
  const auto oldVersion = snapshot(prog);
  const auto pkg = makeTarGz(entries);
  ASSERT_TRUE(pkg.ok());
  tmp.write("update.tar.gz", pkg.value);

  auto run = [&](int killAt) {
    ChildProcess child({INSTALL_PROBE,
                        {(tmp / "update.tar.gz").string(), prog.string(), std::to_string(killAt)},
                        tmp.path(),
                        {},
                        tmp / "probe.out"});
    const auto status = child.wait(30s);
    return std::make_pair(status.value_or(-1), child.output());
  };

  // Whole, with its number of steps.
  auto [status, output] = run(0);
  ASSERT_EQ(status, 0) << output;
  const int steps = std::stoi(output.substr(output.find("steps: ") + 7));
  ASSERT_GT(steps, 10);
  // Directory entries are made with 0755 whatever the mode of the entry; compare contents.
  EXPECT_EQ(snapshot(prog), newVersion);

  int olds = 0, news = 0;
  for (int k = 1; k <= steps; ++k) {
    SCOPED_TRACE("killed before step " + std::to_string(k));
    writeProgram(prog, "old");
    std::tie(status, output) = run(k);
    ASSERT_EQ(status, 128 + SIGKILL) << output;
    const auto r = recoverInterruptedUpdate(prog);
    ASSERT_EQ(r.error, "");
    const auto after = snapshot(prog);
    if (after == oldVersion) {
      ++olds;
    } else {
      ASSERT_EQ(after, newVersion);
      ++news;
    }
    // A second start finds nothing more to do.
    EXPECT_EQ(recoverInterruptedUpdate(prog).done, "");
  }
  // Kills before the new files were all written undo; later ones complete.
  EXPECT_GT(olds, 0);
  EXPECT_GT(news, 0);
}

TEST(InstallFault, RecoveryWithoutJournalDoesNothing) {
  TempDir tmp;
  writeProgram(tmp.path(), "old");
  const auto before = snapshot(tmp.path());
  const auto r = recoverInterruptedUpdate(tmp.path());
  EXPECT_EQ(r.done, "");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(snapshot(tmp.path()), before);
}

// A journal that no installation wrote is left alone, and no installation runs over it.
TEST(InstallFault, UnreadableJournalStopsRecoveryAndInstallation) {
  TempDir tmp;
  writeProgram(tmp / "prog", "old");
  std::ofstream(tmp / "prog" / brevakt::update::kJournalName) << "something else\n";
  const auto before = snapshot(tmp / "prog");
  EXPECT_NE(recoverInterruptedUpdate(tmp / "prog").error.find("unreadable update journal"),
            std::string::npos);
  const auto pkg = makeTarGz({{"brevakt", "new"}});
  ASSERT_TRUE(pkg.ok());
  tmp.write("update.tar.gz", pkg.value);
  EXPECT_NE(brevakt::update::extractTarGz(tmp / "update.tar.gz", tmp / "prog")
                .find("unreadable update journal"),
            std::string::npos);
  EXPECT_EQ(snapshot(tmp / "prog"), before);
}

}  // namespace
