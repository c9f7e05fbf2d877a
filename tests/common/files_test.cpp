/*
 * Checks the file helpers against a real directory: which paths count as existing files, and what
 * an atomic write leaves behind on success and on failure. The writes go through a neighbour named
 * after the target plus ".tmp", and the tests plant a file or a directory under that name to steer
 * the outcome. Modes are compared with the process-wide umask, which has to be put back after each
 * change.
 */
#include "common/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fixtures/temp_dir.h"

namespace brevakt::common {
namespace {

TEST(FileExists, OnlyFilesThatCanBeQueried) {
  fixtures::TempDir dir;
  dir.write("file", "x");
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  std::filesystem::create_symlink(dir / "file", dir / "link");
  // Links are followed: one to a file counts, one to nothing does not. The last path below uses a
  // regular file as a directory, so the query itself fails, which reads as false.
  EXPECT_TRUE(FileExists(dir / "file"));
  EXPECT_TRUE(FileExists(dir / "link"));
  EXPECT_FALSE(FileExists(dir / "sub"));
  EXPECT_FALSE(FileExists(dir / "missing"));
  EXPECT_FALSE(FileExists(dir / "dangling"));
  EXPECT_FALSE(FileExists(dir / "file" / "below"));
}

TEST(WriteFileAtomically, ReplacesWholeAndLeavesNoTemporary) {
  fixtures::TempDir dir;
  ASSERT_TRUE(writeFileAtomically(dir / "a.json", "first").ok());
  ASSERT_TRUE(writeFileAtomically(dir / "a.json", "second").ok());
  EXPECT_EQ(dir.read("a.json"), "second");
  EXPECT_FALSE(std::filesystem::exists(dir / "a.json.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a.json").c_str(), &st), 0);
  // The mask can only be read by setting it, hence the swap and the restore. With a mask of 022
  // the expected mode is 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// A file that holds a secret gets exactly its mode, whatever the mask, and never through a
// temporary file that a crash left behind wider open.
TEST(WriteFileAtomically, AModeOfItsOwnHoldsWhateverTheMaskAndALeftTemporary) {
  fixtures::TempDir dir;
  dir.write("secret.json.tmp", "left by a crash");
  ::chmod((dir / "secret.json.tmp").c_str(), 0666);
  // A mask of 0 takes no bits away, so the 0640 found below must come from the argument. It is
  // restored before the ASSERT, which would leave the test early and keep the mask for later
  // tests.
  const mode_t mask = ::umask(0);
  const Status written = writeFileAtomically(dir / "secret.json", "{}", 0640);
  ::umask(mask);
  ASSERT_TRUE(written.ok()) << written.error().message;
  struct stat st {};
  ASSERT_EQ(::stat((dir / "secret.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640);
  EXPECT_EQ(dir.read("secret.json"), "{}");
  EXPECT_FALSE(std::filesystem::exists(dir / "secret.json.tmp"));
}

TEST(WriteFileAtomically, FailureKeepsTheOldFile) {
  fixtures::TempDir dir;
  ASSERT_TRUE(writeFileAtomically(dir / "a.json", "old").ok());
  // A directory under the temporary's name blocks the write before the target is touched.
  std::filesystem::create_directory(dir / "a.json.tmp");
  EXPECT_FALSE(writeFileAtomically(dir / "a.json", "new").ok());
  EXPECT_EQ(dir.read("a.json"), "old");
  EXPECT_FALSE(writeFileAtomically(dir / "missing" / "b.json", "x").ok());
}

}  // namespace
}  // namespace brevakt::common
