#include "cache/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace brevakt::cache {
namespace {

using namespace std::chrono_literals;

// Lifetimes pass on the steady time of a manual clock; its wall clock does not count.
struct FakeClock {
  common::ManualClock clock;
  void advance(std::chrono::nanoseconds d) { clock.Advance(d); }
};

TEST(Cache, EntriesExpireAfterTheirLifetime) {
  FakeClock clock;
  Cache<int> c(0ns, 0ns, clock.clock);
  c.Set("k", 7, 3s);
  EXPECT_EQ(c.Get("k"), 7);
  clock.advance(3s);
  EXPECT_EQ(c.Get("k"), 7);  // expiring at this very instant: still found
  clock.advance(100ms);
  EXPECT_EQ(c.Get("k"), std::nullopt);
  EXPECT_EQ(c.size(), 1u);  // no cleaner: invisible but still held
  c.purge();
  EXPECT_EQ(c.size(), 0u);
}

TEST(Cache, SetReplacesValueAndExpiry) {
  FakeClock clock;
  Cache<int> c(0ns, 0ns, clock.clock);
  c.Set("k", 1, 1s);
  c.Set("k", 2, 10s);
  clock.advance(5s);
  EXPECT_EQ(c.Get("k"), 2);
  EXPECT_EQ(c.Get("other"), std::nullopt);
}

TEST(Cache, LifetimeZeroUsesTheDefaultOrNever) {
  FakeClock clock;
  Cache<int> none(0ns, 0ns, clock.clock);
  none.Set("k", 1, 0ns);
  none.Set("n", 2, -5s);
  Cache<int> withDefault(2s, 0ns, clock.clock);
  withDefault.Set("k", 1, 0ns);
  clock.advance(24h * 365);
  EXPECT_EQ(none.Get("k"), 1);
  EXPECT_EQ(none.Get("n"), 2);
  EXPECT_EQ(withDefault.Get("k"), std::nullopt);
}

TEST(Cache, TheWallClockMovingChangesNoLifetime) {
  FakeClock clock;
  Cache<int> c(0ns, 0ns, clock.clock);
  c.Set("k", 1, 3s);
  clock.clock.SetWall(clock.clock.Wall() + 24h * 365);
  EXPECT_EQ(c.Get("k"), 1);
  clock.clock.SetWall(clock.clock.Wall() - 24h * 365 * 20);
  clock.advance(3s + 1ns);
  EXPECT_EQ(c.Get("k"), std::nullopt);
}

TEST(Cache, CleanerRemovesExpiredEntriesAndStopsWithTheHandle) {
  FakeClock clock;
  auto c = std::make_unique<Cache<int>>(0ns, 1s, clock.clock);
  c->Set("short", 1, 3s);
  c->Set("forever", 2, 0ns);
  clock.advance(3s);
  EXPECT_EQ(c->size(), 2u);
  clock.advance(1s);  // the pass at 4 s
  EXPECT_EQ(c->size(), 1u);
  EXPECT_EQ(c->Get("forever"), 2);
  c.reset();  // returns once the cleaner has taken the stop signal
}

TEST(Cache, CleanerPassesComeFromTheTimerQueueItIsGiven) {
  common::ManualClock time;
  common::TimerQueue timers(time);
  Cache<int> c(0ns, 24h, timers);
  c.Set("short", 1, 3s);
  time.Advance(24h - 1ms);
  EXPECT_EQ(c.size(), 1u);
  time.Advance(1ms);
  EXPECT_EQ(c.size(), 0u);
}

// Every value a reader sees is one a writer stored under that very key, whole, while the cleaner
// runs beside them (the thread sanitizer checks the locking itself).
TEST(Cache, ReadersAndWritersRunSideBySide) {
  FakeClock clock;
  Cache<std::string> c(0ns, 1ms, clock.clock);
  const auto value = [](int i) { return std::string(64, static_cast<char>('a' + i % 50)); };
  for (int i = 0; i < 50; ++i) c.Set("k" + std::to_string(i), value(i), 0ns);
  std::atomic<bool> stop{false};
  std::jthread writer([&] {
    for (int i = 0; !stop; ++i) {
      c.Set("k" + std::to_string(i % 50), value(i), i % 2 ? 1ms : 0ns);
    }
  });
  std::jthread mover([&] {
    while (!stop) clock.advance(1ms);
  });
  int found = 0;
  for (int i = 0; i < 20000; ++i) {
    const auto v = c.Get("k" + std::to_string(i % 50));
    if (!v) continue;
    ++found;
    if (*v != value(i)) {
      ADD_FAILURE() << "k" << i % 50 << " holds " << *v;
      break;
    }
  }
  stop = true;
  writer.join();
  EXPECT_GT(found, 0);
  EXPECT_LE(c.size(), 50u);
}

}  // namespace
}  // namespace brevakt::cache
