// Settings read from the environment: a value that is not a plain number of seconds in range never
// turns into a surprising wait.
#include "app/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace brevakt::app {
namespace {

using namespace std::chrono_literals;

constexpr const char* kName = "BREVAKT_SETTINGS_TEST_SECONDS";

TEST(SecondsFromEnvironment, PlainNumbersInRangeCountOthersFallBack) {
  const struct {
    const char* value;  // nullptr: unset
    std::chrono::milliseconds expected;
  } cases[] = {
      {nullptr, 20s}, {"", 20s},        {"0", 0ms},   {"3", 3s},      {"0.25", 250ms},
      {"86400", 24h}, {"86400.5", 20s}, {"-1", 20s},  {"2s", 20s},    {" 2", 2s},
      {"2 ", 20s},    {"nan", 20s},     {"inf", 20s}, {"1e3", 1000s}, {"abc", 20s},
  };
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv(kName, c.value, 1);
    } else {
      ::unsetenv(kName);
    }
    EXPECT_EQ(secondsFromEnvironment(kName, 20s), c.expected) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv(kName);
}

TEST(DeviceProgramDirectory, EnvironmentMovesItAnEmptyValueDoesNot) {
  ::unsetenv("BREVAKT_DEVICE_PROGRAMS");
  EXPECT_EQ(deviceProgramDirectory(), "/usr/bin");
  ::setenv("BREVAKT_DEVICE_PROGRAMS", "", 1);
  EXPECT_EQ(deviceProgramDirectory(), "/usr/bin");
  ::setenv("BREVAKT_DEVICE_PROGRAMS", "/tmp/fakes", 1);
  EXPECT_EQ(deviceProgramDirectory(), "/tmp/fakes");
  ::unsetenv("BREVAKT_DEVICE_PROGRAMS");
}

TEST(Application, KeepsTheArgumentsAsReceivedWhileQtTakesItsOwn) {
  char prog[] = "brevakt", platform[] = "-platform", offscreen[] = "offscreen", style[] = "-style",
       fusion[] = "fusion", own[] = "--own";
  char* argv[] = {prog, platform, offscreen, style, fusion, own, nullptr};
  int argc = 6;
  Application application(argc, argv);
  EXPECT_EQ(application.args, (std::vector<std::string>{"brevakt", "-platform", "offscreen",
                                                        "-style", "fusion", "--own"}));
  // Qt did take its options: the list is only whole because it was kept before.
  EXPECT_EQ(argc, 2);
  EXPECT_EQ(QApplication::platformName(), "offscreen");
}

}  // namespace
}  // namespace brevakt::app
