// The daily check on the system's real clocks while the wall clock is set under libfaketime (the
// steady clock left alone): planned again from the new time, as when the network sets the clock
// of a board that started at an old time.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/child_process.h"
#include "fixtures/eventually.h"
#include "fixtures/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using brevakt::fixtures::ChildProcess;
using brevakt::fixtures::eventually;
using brevakt::fixtures::TempDir;

struct Plan {
  long long trigger;
  long long now;
};

std::vector<Plan> plans(const std::string& output) {
  std::vector<Plan> out;
  std::size_t at = 0;
  while ((at = output.find("planned ", at)) != std::string::npos) {
    Plan p{};
    if (std::sscanf(output.c_str() + at, "planned %lld %lld", &p.trigger, &p.now) == 2) {
      out.push_back(p);
    }
    at += 8;
  }
  return out;
}

TEST(WallClock, TheDailyCheckIsPlannedAgainWhenTheSystemClockIsSet) {
  const fs::path library = LIBFAKETIME;
  if (library.empty() || !fs::exists(library)) {
    GTEST_SKIP() << "libfaketime is not installed (Debian package libfaketime, scripts/setup)";
  }
  TempDir dir;
  // Re-read at every reading of the clock: the test sets the clock by rewriting it.
  const auto setClock = [&](const std::string& offset) {
    dir.write("faketime.new", offset + "\n");
    fs::rename(dir / "faketime.new", dir / "faketime");
  };
  setClock("+0");
  ChildProcess probe({WALL_CLOCK_PROBE,
                      {(dir / "versions").string(), "60"},
                      dir.path(),
                      {{"LD_PRELOAD", library.string()},
                       {"FAKETIME_TIMESTAMP_FILE", (dir / "faketime").string()},
                       {"FAKETIME_NO_CACHE", "1"},
                       {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                       {"TZ", "UTC"},
                       {"ASAN_OPTIONS", "verify_asan_link_order=0"}},
                      dir / "probe.out"});
  ASSERT_TRUE(eventually([&] { return plans(probe.output()).size() >= 1; }, 30s)) << probe.output();
  const Plan first = plans(probe.output()).front();
  // 04:30 UTC of the day after (the daily trigger always lies in the next day).
  constexpr long long kDay = 24 * 3600;
  EXPECT_EQ(first.trigger % kDay, 4 * 3600 + 30 * 60);
  EXPECT_EQ(first.trigger / kDay, first.now / kDay + 1);

  setClock("+100d");
  ASSERT_TRUE(eventually([&] { return plans(probe.output()).size() >= 2; }, 30s)) << probe.output();
  const Plan second = plans(probe.output()).at(1);
  EXPECT_GE(second.now, first.now + 100 * kDay);
  EXPECT_EQ(second.trigger % kDay, 4 * 3600 + 30 * 60);
  EXPECT_EQ(second.trigger / kDay, second.now / kDay + 1);
}

}  // namespace
