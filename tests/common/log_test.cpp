/*
 * Logs through spdlog's process-wide default logger and compares what reaches the file with what
 * is echoed to standard output. Each test that sets up a file log switches back to the stdout
 * logger at its end, because the logger outlives the test and its temporary directory. Standard
 * output is captured to compare it or to keep the echo out of the test report.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <regex>

#include "fixtures/eventually.h"
#include "fixtures/temp_dir.h"

namespace brevakt::common {
namespace {

TEST(Log, WritesTaggedLinesToTheFileAndRotates) {
  fixtures::TempDir dir;
  // Neither directory exists yet, so the call has to create both levels.
  ASSERT_TRUE(
      makeLog({.directory = dir / "nested" / "logs", .rotationBytes = 4096, .keptFiles = 3}).ok());
  testing::internal::CaptureStdout();
  spdlog::debug("d {}", 1);
  spdlog::info("Target Version: {} {}", "2.0.0", "for-mqtt");
  spdlog::warn("w");
  spdlog::error("e");
  const std::string echoed = testing::internal::GetCapturedStdout();
  flushLog();
  const std::string file = fixtures::readFile(dir / "nested" / "logs" / "brevakt.log");
  EXPECT_EQ(file, echoed);
  // Level names are cut to four letters, hence DEBU and ERRO.
  const std::regex line(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (DEBU d 1|INFO Target Version: 2\.0\.0 for-mqtt|WARN w|ERRO e)\n)");
  // The search skips text that does not match, so a malformed line shows up as a count below 4.
  std::size_t lines = 0;
  for (std::sregex_iterator it(file.begin(), file.end(), line), end; it != end; ++it) ++lines;
  EXPECT_EQ(lines, 4u) << file;

  testing::internal::CaptureStdout();
  // A filler line takes 43 to 45 bytes, so 200 of them come to nearly 8.9 kB, more than twice the
  // 4096-byte limit.
  for (int i = 0; i < 200; ++i) spdlog::info("filler line {}", i);
  testing::internal::GetCapturedStdout();
  flushLog();
  EXPECT_TRUE(std::filesystem::exists(dir / "nested" / "logs" / "brevakt.1.log"));
  EXPECT_LE(std::filesystem::file_size(dir / "nested" / "logs" / "brevakt.log"), 4096u);
  useStdoutLogger();
}

// Lines are buffered: a warning or an error writes them out at once, anything else within the
// flush period.
TEST(Log, LinesReachTheFileAtTheLatestWithinTheFlushPeriod) {
  fixtures::TempDir dir;
  ASSERT_TRUE(makeLog({.directory = dir.path()}).ok());
  testing::internal::CaptureStdout();
  spdlog::info("before the warning");
  spdlog::warn("the warning");
  // Nothing is flushed by hand here: the warning also pushes out the buffered info line before it.
  EXPECT_NE(fixtures::readFile(dir / "brevakt.log").find("before the warning"), std::string::npos);
  spdlog::debug("a quiet line");
  // A debug line triggers no write of its own, so the test polls until the periodic flush has
  // brought it to the file.
  EXPECT_TRUE(fixtures::eventually([&] {
    return fixtures::readFile(dir / "brevakt.log").find("a quiet line") != std::string::npos;
  }));
  testing::internal::GetCapturedStdout();
  useStdoutLogger();
}

TEST(Log, UnusableDirectoryIsReportedAndLoggingGoesOn) {
  fixtures::TempDir dir;
  // A regular file stands where a directory is needed, so nothing can be created below it.
  dir.write("file", "");
  EXPECT_FALSE(makeLog({.directory = dir / "file" / "logs"}).ok());
  // Logging after the failed setup must still work, as a caller may carry on without a log file.
  spdlog::info("still logging");
}

}  // namespace
}  // namespace brevakt::common
