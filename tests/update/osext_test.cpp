/*
 * Checks how the program finds its own executable, using the test binary itself, and how a log
 * line's time prefix is formed, using a fixed moment in a fixed zone.
 */
#include "update/osext.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "update/print.h"
#include "update/schedule.h"
#include "update/source.h"

namespace {

using brevakt::update::Executable;
using brevakt::update::getExecutableRealPath;

TEST(Osext, NamesTheRunningTestProgram) {
  const auto exe = Executable();
  ASSERT_TRUE(exe.ok()) << exe.error().message;
  EXPECT_TRUE(exe->ends_with("/update_unit_test")) << *exe;
  const auto real = getExecutableRealPath();
  ASSERT_TRUE(real.ok()) << real.error().message;
  // Given a null buffer, realpath allocates the result, so it has to be freed here.
  char* resolved = ::realpath(exe->c_str(), nullptr);
  EXPECT_EQ(*real, resolved);
  std::free(resolved);
  EXPECT_EQ(brevakt::update::executableName(), "update_unit_test");
}

TEST(StderrLog, LinesStartWithTheLocalDateAndTime) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  // 2024-03-05 01:02:03 UTC is 09:02:03 in Shanghai.
  const auto t = std::chrono::system_clock::from_time_t(1709600523);
  // Taken while the zone is set, but compared only after the old one is restored.
  const std::string prefix = brevakt::update::logPrefix(t);
  if (old != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  EXPECT_EQ(prefix, "2024/03/05 09:02:03 ");
}

}  // namespace
