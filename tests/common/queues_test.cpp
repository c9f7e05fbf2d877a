#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/serial_queue.h"
#include "common/timer_queue.h"

namespace brevakt::common {
namespace {

using namespace std::chrono_literals;

// What timers ran, in order; filled on the queue's task, read by the test.
struct Trace {
  std::mutex lock;
  std::vector<std::string> seen;
  void add(std::string s) {
    std::lock_guard g(lock);
    seen.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard g(lock);
    return seen;
  }
};

TEST(TimerQueue, RunsTimersInDueOrderExactlyWhenTheClockGetsThere) {
  ManualClock clock;
  TimerQueue timers(clock);
  Trace trace;
  timers.Schedule(2s, [&] { trace.add("b"); });
  timers.Schedule(1s, [&] { trace.add("a"); });
  timers.Schedule(2s, [&] { trace.add("c"); });  // same time as b: after it
  const auto cancelled = timers.Schedule(1500ms, [&] { trace.add("never"); });
  EXPECT_TRUE(timers.Cancel(cancelled));
  EXPECT_FALSE(timers.Cancel(cancelled));

  clock.Advance(999ms);
  EXPECT_TRUE(trace.get().empty());
  clock.Advance(1ms);
  EXPECT_EQ(trace.get(), (std::vector<std::string>{"a"}));
  clock.Advance(10s);
  EXPECT_EQ(trace.get(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(TimerQueue, TimersScheduledFromACallbackRunWithinTheSameAdvance) {
  ManualClock clock;
  TimerQueue timers(clock);
  std::atomic<int> ticks = 0;
  std::function<void()> tick = [&] {
    if (++ticks < 5) timers.Schedule(100ms, tick);
  };
  timers.Schedule(100ms, tick);
  clock.Advance(350ms);
  EXPECT_EQ(ticks.load(), 3);
  clock.Advance(1s);
  EXPECT_EQ(ticks.load(), 5);
}

TEST(TimerQueue, PeriodicStopsForGoodAndFarAwayTimersNeverRun) {
  ManualClock clock;
  TimerQueue timers(clock);
  std::atomic<int> runs = 0;
  Periodic every(timers, 30s, [&] { ++runs; });
  std::atomic<bool> far = false;
  timers.Schedule(Clock::Duration::max(), [&] { far = true; });
  clock.Advance(30s);
  clock.Advance(59s);
  EXPECT_EQ(runs.load(), 2);
  every.Stop();
  clock.Advance(10min);
  EXPECT_EQ(runs.load(), 2);
  every.Start();
  clock.Advance(30s);
  EXPECT_EQ(runs.load(), 3);
  EXPECT_FALSE(far.load());
}

TEST(TimerQueue, RealClockRunsADueTimerAndCancelWaitsForARunningOne) {
  TimerQueue timers;
  std::promise<void> ran;
  timers.Schedule(1ms, [&] { ran.set_value(); });
  ran.get_future().wait();

  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> finished = false;
  const auto id = timers.Schedule(0s, [&] {
    entered.set_value();
    release.get_future().wait();
    finished = true;
  });
  entered.get_future().wait();
  auto cancel = std::async(std::launch::async, [&] { return timers.CancelWait(id); });
  release.set_value();
  EXPECT_FALSE(cancel.get());
  EXPECT_TRUE(finished.load());  // Cancel came back only after the callback had returned
}

// A scope's timers run as the queue's do; the scope's end takes its own pending timers with it
// (also one its running callback schedules meanwhile) and leaves other scopes' timers alone.
TEST(TimerScope, CancelsItsOwnTimersAtItsEndAndNoOthers) {
  ManualClock clock;
  TimerQueue timers(clock);
  Trace trace;
  TimerScope other(timers);
  other.Schedule(3s, [&] { trace.add("other"); });
  {
    TimerScope scope(timers);
    scope.Schedule(1s, [&] {
      trace.add("first");
      scope.Schedule(1s, [&] { trace.add("successor"); });
    });
    const auto cancelled = scope.Schedule(1s, [&] { trace.add("cancelled"); });
    EXPECT_TRUE(scope.Cancel(cancelled));
    scope.Schedule(5s, [&] { trace.add("pending"); });
    clock.Advance(1s);
    EXPECT_EQ(trace.get(), std::vector<std::string>{"first"});
  }
  clock.Advance(10s);
  EXPECT_EQ(trace.get(), (std::vector<std::string>{"first", "other"}));
}

// The scope's end waits for a callback that runs just then, so that what it uses may go next.
TEST(TimerScope, CancelAllWaitsForARunningCallback) {
  TimerQueue timers;
  TimerScope scope(timers);
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> finished = false;
  scope.Schedule(0s, [&] {
    entered.set_value();
    release.get_future().wait();
    finished = true;
  });
  entered.get_future().wait();
  auto cancel = std::async(std::launch::async, [&] { scope.CancelAll(); });
  // Still inside the callback: CancelAll must not have come back (a slow machine only makes this
  // wait pass without proving anything).
  EXPECT_EQ(cancel.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  cancel.get();
  EXPECT_TRUE(finished.load());
}

TEST(SerialQueue, RunsJobsInOrderDropsWhatDoesNotFitAndFinishesOnDestruction) {
  std::vector<int> order;
  std::promise<void> release;
  auto gate = release.get_future().share();
  {
    SerialQueue queue(3);
    std::promise<void> started;
    ASSERT_TRUE(queue.Post([&, gate] {
      started.set_value();
      gate.wait();
    }));
    started.get_future().wait();  // the blocking job is off the queue: three places left
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(queue.Post([&order, i] { order.push_back(i); }), i <= 3);
    EXPECT_EQ(queue.Waiting(), 3u);
    EXPECT_EQ(queue.Dropped(), 1u);
    release.set_value();
    queue.Flush();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    queue.Post([&order] { order.push_back(5); });
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 5}));
}

Result<int> half(int n) {
  if (n % 2 != 0) return Fail("odd", n);
  return n / 2;
}

Status check(bool good) {
  if (!good) return Fail("bad");
  return {};
}

TEST(Result, CarriesTheValueOrTheError) {
  const auto good = half(8);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 4);
  const auto bad = half(7);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "odd");
  EXPECT_EQ(bad.error().code, 7);
  EXPECT_EQ(bad.value_or(-1), -1);
  EXPECT_TRUE(check(true).ok());
  EXPECT_EQ(check(false).error().message, "bad");
}

}  // namespace
}  // namespace brevakt::common
