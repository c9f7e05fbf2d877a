#include "cache/cache.h"

#include <gtest/gtest.h>

#include <atomic>

#include "fixtures/eventually.h"

namespace brevakt::cache {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  std::atomic<std::int64_t> now{1'700'000'000'000'000'000};
  Clock fn() {
    return [this] { return now.load(); };
  }
  void advance(std::chrono::nanoseconds d) { now += d.count(); }
};

TEST(Cache, EntriesExpireAfterTheirLifetime) {
  FakeClock clock;
  Cache<int> c(0ns, 0ns, clock.fn());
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
  Cache<int> c(0ns, 0ns, clock.fn());
  c.Set("k", 1, 1s);
  c.Set("k", 2, 10s);
  clock.advance(5s);
  EXPECT_EQ(c.Get("k"), 2);
  EXPECT_EQ(c.Get("other"), std::nullopt);
}

TEST(Cache, LifetimeZeroUsesTheDefaultOrNever) {
  FakeClock clock;
  Cache<int> none(0ns, 0ns, clock.fn());
  none.Set("k", 1, 0ns);
  none.Set("n", 2, -5s);
  Cache<int> withDefault(2s, 0ns, clock.fn());
  withDefault.Set("k", 1, 0ns);
  clock.advance(24h * 365);
  EXPECT_EQ(none.Get("k"), 1);
  EXPECT_EQ(none.Get("n"), 2);
  EXPECT_EQ(withDefault.Get("k"), std::nullopt);
}

TEST(Cache, CleanerRemovesExpiredEntriesAndStopsWithTheHandle) {
  FakeClock clock;
  auto c = std::make_unique<Cache<int>>(0ns, 5ms, clock.fn());
  c->Set("short", 1, 3s);
  c->Set("forever", 2, 0ns);
  clock.advance(4s);
  EXPECT_TRUE(fixtures::eventually([&] { return c->size() == 1; }));
  EXPECT_EQ(c->Get("forever"), 2);
  c.reset();  // returns once the cleaner has taken the stop signal
}

TEST(Cache, CleanerPassesComeFromTheTimerQueueItIsGiven) {
  FakeClock clock;
  common::ManualClock time;
  common::TimerQueue timers(time);
  Cache<int> c(0ns, 24h, timers, clock.fn());
  c.Set("short", 1, 3s);
  clock.advance(4s);
  time.Advance(24h - 1ms);
  EXPECT_EQ(c.size(), 1u);
  time.Advance(1ms);
  EXPECT_EQ(c.size(), 0u);
}

TEST(Cache, ReadersAndWritersRunSideBySide) {
  Cache<int> c(0ns, 1ms);
  std::atomic<bool> stop{false};
  std::jthread writer([&] {
    for (int i = 0; !stop; ++i) c.Set("k" + std::to_string(i % 50), i, 1ms);
  });
  for (int i = 0; i < 20000; ++i) (void)c.Get("k" + std::to_string(i % 50));
  stop = true;
}

}  // namespace
}  // namespace brevakt::cache
