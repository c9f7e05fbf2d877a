/*
 * Tests three parts of the gun link on their own: the map that hands a filed result to whoever
 * waits for its gun id and sequence number, the bounded queue of shot messages, and the target id.
 * Results go in through AddResult and come out through Await, whose callback gets a target, or
 * nothing once the deadline passes. Where time matters, a ManualClock drives the TimerQueue given
 * to the map, so deadlines and clean-ups happen only when the test advances it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "fixtures/eventually.h"
#include "fixtures/log_capture.h"
#include "gunlink/result_map.h"
#include "gunlink/shot_events.h"
#include "gunlink/target_id.h"
#include "helpers.h"

using namespace std::chrono_literals;

namespace brevakt::gunlink {
namespace {

::Target hit(float r) {
  ::Target t;
  // The coordinates are fixed because the tests tell targets apart by result() alone.
  t.set_result(r);
  t.set_x(1.0f);
  t.set_y(2.0f);
  return t;
}

// What the gun-link loop gets for (gunId, seq) when its deadline is now.
std::optional<::Target> take(gunlink::ResultMap& results, const std::string& gunId, int seq) {
  std::promise<std::optional<::Target>> taken;
  auto future = taken.get_future();
  // The deadline is already due, so a missing result ends the wait with nullopt instead of leaving
  // get() blocked. The callback refers to the local promise, and a second call of it would throw
  // from set_value.
  results.Await(gunId, seq, results.timers().Now(),
                [&taken](std::optional<::Target> t) { taken.set_value(std::move(t)); });
  return future.get();
}

TEST(ResultMap, DeliversAFiledResultOnceAndNewerFilingsReplaceOlder) {
  fixtures::LogCapture log;
  gunlink::ResultMap results;
  // This failed wait must leave nothing behind, or it would swallow the filing that follows.
  EXPECT_FALSE(take(results, "g1", 7));
  results.AddResult("g1", 7, hit(8.0f));
  results.AddResult("g1", 7, hit(9.5f));
  auto t = take(results, "g1", 7);
  ASSERT_TRUE(t);
  EXPECT_FLOAT_EQ(t->result(), 9.5f);
  EXPECT_TRUE(log.has("result: "));
  EXPECT_FALSE(take(results, "g1", 7));
}

TEST(ResultMap, KeyIsGunIdFollowedBySeq) {
  EXPECT_EQ(gunlink::Key("g1", 7), "g17");
  EXPECT_EQ(gunlink::Key("g1", -3), "g1-3");
  // g1 with seq 23 and g12 with seq 3 share a key: the later filing wins.
  gunlink::ResultMap results;
  results.AddResult("g1", 23, hit(1.0f));
  results.AddResult("g12", 3, hit(2.0f));
  // "g1" + "23" and "g12" + "3" both give "g123", so one entry remains.
  EXPECT_EQ(results.Size(), 1u);
  EXPECT_FLOAT_EQ(take(results, "g1", 23)->result(), 2.0f);
}

TEST(ResultMap, CleanUpDropsResultsNobodyTook) {
  fixtures::LogCapture log;
  common::ManualClock clock;
  common::TimerQueue timers(clock);
  gunlink::ResultMap results({.gcPeriod = 20ms, .maxAge = 10ms, .timers = &timers});
  results.AddResult("g1", 1, hit(9.0f));
  // At 19ms the result is past its maxAge of 10ms but still counted, because age is only acted on
  // when the 20ms clean-up runs.
  clock.Advance(19ms);
  EXPECT_EQ(results.Size(), 1u);
  clock.Advance(1ms);
  EXPECT_EQ(results.Size(), 0u);
  EXPECT_TRUE(log.has("DEBU result map gc: "));
  // Birth is relative to the clean-up: filed at 0ms and dropped at 20ms gives -20ms.
  EXPECT_TRUE(log.has(" Birth:-20ms GunId:g1 Seq:1}")) << ::testing::PrintToString(log.lines());
}

// What one wait got, once it was called.
struct Outcome {
  std::mutex lock;
  std::vector<std::optional<::Target>> calls;
  void operator()(std::optional<::Target> t) {
    std::lock_guard g(lock);
    calls.push_back(std::move(t));
  }
  // Returns a copy made under the lock, so the test can index it while callbacks may still add
  // calls.
  std::vector<std::optional<::Target>> get() {
    std::lock_guard g(lock);
    return calls;
  }
};

TEST(ResultMap, AWaitEndsAtTheFilingOrAtItsDeadlineAndOnlyOnce) {
  common::ManualClock clock;
  common::TimerQueue timers(clock);
  gunlink::ResultMap results({.timers = &timers});
  Outcome filed, late, early, first, second;
  const auto deadline = timers.Now() + 1s;
  // Outcome holds a mutex and cannot be copied, so the wait gets a reference and records into this
  // very object.
  results.Await("g1", 5, deadline, std::ref(filed));
  results.Await("g1", 6, deadline, std::ref(late));
  EXPECT_EQ(results.Waiting(), 2u);
  // A filing before the wait is taken at once.
  results.AddResult("g1", 7, hit(7.5f));
  results.Await("g1", 7, deadline, std::ref(early));
  ASSERT_EQ(early.get().size(), 1u);
  EXPECT_FLOAT_EQ(early.get()[0]->result(), 7.5f);
  // Two waits for one key: the older gets the filing, the other its deadline.
  results.Await("g2", 1, deadline, std::ref(first));
  results.Await("g2", 1, deadline, std::ref(second));

  // One millisecond short of the 1s deadline, so both filings still count and the unfilled waits
  // must stay silent.
  clock.Advance(999ms);
  results.AddResult("g1", 5, hit(10.1f));
  results.AddResult("g2", 1, hit(3.0f));
  ASSERT_EQ(filed.get().size(), 1u);
  EXPECT_FLOAT_EQ(filed.get()[0]->result(), 10.1f);
  EXPECT_TRUE(late.get().empty());
  ASSERT_EQ(first.get().size(), 1u);
  EXPECT_TRUE(second.get().empty());

  clock.Advance(1ms);
  ASSERT_EQ(late.get().size(), 1u);
  EXPECT_FALSE(late.get()[0]);
  ASSERT_EQ(second.get().size(), 1u);
  EXPECT_FALSE(second.get()[0]);
  // A filing after the deadline is nobody's: it stays until the clean-up.
  results.AddResult("g1", 6, hit(1.0f));
  // Long enough for the clean-up to drop the late filing. The call counts must still be one, which
  // shows that an ended wait is not called again.
  clock.Advance(10s);
  EXPECT_EQ(filed.get().size(), 1u);
  EXPECT_EQ(late.get().size(), 1u);
  EXPECT_EQ(results.Waiting(), 0u);
  EXPECT_EQ(results.Size(), 0u);
}

std::shared_ptr<const Msg> shotMsg(int seq) {
  auto m = std::make_shared<Msg>();
  m->mutable_head()->set_seq(seq);
  return m;
}

TEST(ShotEvents, PopNeverWaitsAndComesOldestFirst) {
  gunlink::ShotEvents events;
  EXPECT_EQ(events.PopShotEvent(), nullptr);
  EXPECT_TRUE(events.TryPush(shotMsg(1)));
  EXPECT_TRUE(events.TryPush(shotMsg(2)));
  EXPECT_EQ(events.PopShotEvent()->head().seq(), 1);
  EXPECT_EQ(events.PopShotEvent()->head().seq(), 2);
  EXPECT_EQ(events.PopShotEvent(), nullptr);
}

TEST(ShotEvents, AFullQueueRefusesAShotUntilOneIsTaken) {
  gunlink::ShotEvents events(2);
  EXPECT_TRUE(events.TryPush(shotMsg(1)));
  EXPECT_TRUE(events.TryPush(shotMsg(2)));
  // The refused shot 9 is gone for good: the pops below give 1, 2 and 3.
  EXPECT_FALSE(events.TryPush(shotMsg(9)));
  EXPECT_EQ(events.PopShotEvent()->head().seq(), 1);
  EXPECT_TRUE(events.TryPush(shotMsg(3)));
  EXPECT_EQ(events.Size(), 2u);
  EXPECT_EQ(events.PopShotEvent()->head().seq(), 2);
  EXPECT_EQ(events.PopShotEvent()->head().seq(), 3);
}

TEST(TargetId, AcceptsUpTo16BytesAndKeepsTheOldIdOnRefusal) {
  gunlink::TargetId id;
  const auto drawn = id.Get();
  ASSERT_FALSE(drawn.empty());
  // stol throws if the drawn id does not start with a number, so this also checks its form.
  EXPECT_LT(std::stol(drawn), 1048576);
  EXPECT_TRUE(id.SetId("0123456789abcdef").ok());
  EXPECT_EQ(id.Get(), "0123456789abcdef");
  // One byte over the limit: 17 instead of 16.
  EXPECT_EQ(id.SetId("0123456789abcdefg").error().message, "id length is maximum then 16");
  EXPECT_EQ(id.Get(), "0123456789abcdef");
  EXPECT_TRUE(id.SetId("").ok());
  EXPECT_EQ(id.Get(), "");
}

}  // namespace
}  // namespace brevakt::gunlink
