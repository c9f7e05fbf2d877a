/*
 * Drives the gun registry on a clock that moves only when a test advances it, so windows,
 * keepalive checks and the day-long silence limit all run without sleeping. The usual path is to
 * add a gun, count a message and start its window, then advance 100 ms and look at the verdict.
 * That verdict shows in the gun's state, in whether the registry still holds it and in the
 * captured log. Messages have to be counted before the clock reaches the window's end, since the
 * counts are judged and reset there.
 */
#include "gunlink/guns/guns.h"

#include <gtest/gtest.h>

#include "common/clock.h"
#include "fixtures/log_capture.h"
#include "helpers.h"

using namespace std::chrono_literals;

namespace brevakt::gunlink {
namespace {

// Tests that need distinct addresses vary only the port, so comparing ports is enough to tell
// which address an entry kept.
udpserver::Address addr(int port) {
  return *udpserver::Address::FromIp("127.0.0.1", port);
}

// UNICAST is the default, so a message built without a pkt adds to the unicast count as well as to
// its mode's count. Tests about broadcasts must ask for them.
Msg msg(MODE mode, TYPE type, PKT pkt = UNICAST) {
  Msg m;
  m.mutable_head()->set_mode(mode);
  m.mutable_head()->set_type(type);
  m.mutable_head()->set_pkt(pkt);
  m.mutable_gun()->set_id("g1");
  return m;
}

// Windows of 100 ms instead of 40 s, keepalive seconds of 10 ms, on a clock the test moves.
guns::Options shortTimes(common::TimerQueue& timers) {
  // minWindow has to be lowered along with window: under the default limit a window of one second
  // or less is replaced by 40 s, and a 100 ms request would never end in time.
  return {.window = 100ms, .minWindow = 1ms, .keepaliveUnit = 10ms, .timers = &timers};
}

// Declaration order matters here: timers refers to clock, and guns refers to mode and timers, so
// each must be built before its user and destroyed after it.
struct Registry : ::testing::Test {
  fixtures::LogCapture log;
  common::ManualClock clock;
  common::TimerQueue timers{clock};
  gunlink::Mode mode;
  guns::GunMap guns{mode, shortTimes(timers)};

  // Serves msg for g1 the way message processing does for REQUEST, ACK and accepted SHOT.
  std::shared_ptr<gunlink::guns::Gun> serve(const Msg& m) {
    // The address and the 100 ms count only for the first message. Later calls get the existing
    // entry back with the counts it has gathered.
    auto gun = guns.AddIfNotExist("g1", addr(4000), 100ms);
    gun->IncCount(m);
    gun->StartOnlineCheckTimer();
    return gun;
  }
};

TEST_F(Registry, OneRequestIsNotEnoughAndTheGunIsRemovedAtTheWindowsEnd) {
  auto gun = serve(msg(NORMAL, REQUEST));
  EXPECT_TRUE(gun->WindowOpen());
  // 99 ms and then 1 ms bracket the window's end exactly: the gun must still be there just before
  // it and gone at it.
  clock.Advance(99ms);
  EXPECT_EQ(guns.Get("g1"), gun);
  clock.Advance(1ms);
  ASSERT_EQ(guns.Get("g1"), nullptr);
  EXPECT_TRUE(log.has("DEBU gun[g1] not reach online threshold 2 on NORMAL mode"));
  // The test's own shared_ptr keeps the removed gun alive, so its final state can still be read.
  EXPECT_EQ(gun->State(), guns::Offline);
  EXPECT_FALSE(gun->WindowOpen());
}

TEST_F(Registry, GunsSilentForADayLeaveTheRegistryOnlineOrNot) {
  // Together with the next call this gives two requests, at least one of them unicast, which is
  // what an online verdict in NORMAL mode takes.
  auto quiet = serve(msg(NORMAL, REQUEST, UNICAST));
  serve(msg(NORMAL, REQUEST));
  clock.Advance(100ms);
  ASSERT_EQ(quiet->State(), guns::Online);  // online, and never heard from again
  // Neither g2 nor g3 starts a window, so only silence could remove them. Each is refreshed by a
  // different route below: g2 by another AddIfNotExist, g3 by UpdateKeepaliveTS.
  auto talking = guns.AddIfNotExist("g2", addr(4001));
  auto keeping = guns.AddIfNotExist("g3", addr(4002));
  for (int hour = 0; hour < 23; ++hour) {
    clock.Advance(1h);
    guns.AddIfNotExist("g2", addr(4001));
    keeping->UpdateKeepaliveTS();
  }
  // After 23 hours g1 is still within the 24 h limit. Two more hours bring it to 25 h of silence,
  // while g2 and g3 were last heard from only 2 h before.
  EXPECT_EQ(guns.Size(), 3u);
  clock.Advance(2h);
  EXPECT_EQ(guns.Get("g1"), nullptr);
  EXPECT_TRUE(log.has("INFO gun[g1] not heard from for 24 h, removed"));
  EXPECT_EQ(guns.Get("g2"), talking);
  EXPECT_EQ(guns.Get("g3"), keeping);
}

TEST_F(Registry, TwoRequestsOneUnicastMakeTheGunOnlineAndResetTheCounts) {
  // The pair gives a normal count of 2 and a unicast count of 1. The broadcast counts towards the
  // threshold but not as proof of a unicast exchange.
  serve(msg(NORMAL, REQUEST, BROADCAST));
  auto gun = serve(msg(NORMAL, REQUEST, UNICAST));
  clock.Advance(100ms);
  ASSERT_EQ(gun->State(), guns::Online);
  EXPECT_TRUE(log.has("DEBU gun[g1] reach online threshold 2 on NORMAL mode"));
  EXPECT_FALSE(gun->WindowOpen());
  const auto c = gun->CurrentCounts();
  EXPECT_EQ(c.normal + c.unicast, 0);
  EXPECT_EQ(guns.Get("g1"), gun);
}

TEST_F(Registry, TwoBroadcastRequestsChangeNothingAndLogNothing) {
  // The normal count reaches 2 but the unicast count stays 0. This is a third outcome besides
  // online and removal: the gun stays offline and registered, and only its counts are reset.
  serve(msg(NORMAL, REQUEST, BROADCAST));
  auto gun = serve(msg(NORMAL, REQUEST, BROADCAST));
  clock.Advance(100ms);
  ASSERT_FALSE(gun->WindowOpen());
  EXPECT_EQ(gun->State(), guns::Offline);
  EXPECT_EQ(guns.Get("g1"), gun);
  EXPECT_FALSE(log.has("online threshold"));
  EXPECT_EQ(gun->CurrentCounts().normal, 0);
}

TEST_F(Registry, TwoShotsInMatchModeMakeTheGunOnlineAndEndMatchMode) {
  mode.SetMode(MATCH);
  serve(msg(MATCH, SHOT, BROADCAST));
  auto gun = serve(msg(MATCH, SHOT, UNICAST));
  clock.Advance(100ms);
  ASSERT_EQ(gun->State(), guns::Online);
  // Reaching the threshold in MATCH mode also changes the mode object shared with the registry, so
  // the effect goes beyond this one gun.
  EXPECT_EQ(mode.Get(), NORMAL);
}

TEST_F(Registry, TooFewAcksInLookupModeLeaveTheGunOfflineButRegistered) {
  mode.SetMode(LOOKUP);
  // One ACK is below the threshold of 2. In NORMAL mode the same shortfall removes the gun; here
  // it must stay.
  auto gun = serve(msg(LOOKUP, ACK));
  clock.Advance(100ms);
  ASSERT_TRUE(log.has("not reach online threshold 2 on LOOKUP mode"));
  EXPECT_EQ(gun->State(), guns::Offline);
  EXPECT_EQ(guns.Get("g1"), gun);
}

TEST_F(Registry, CountsOnlyTheCountedCombinationsOfModeAndType) {
  // Only the first three messages match a counted pair of mode and type. The first is a broadcast,
  // so unicast ends at 2, and the five uncounted messages must not raise it although they are all
  // unicast.
  auto gun = guns::NewGun("g1", addr(1), 40s);
  for (auto m :
       {msg(NORMAL, REQUEST, BROADCAST), msg(MATCH, SHOT), msg(LOOKUP, ACK), msg(NORMAL, ACK),
        msg(NORMAL, SHOT), msg(NORMAL, KEEPALIVE), msg(LOOKUP, REQUEST), msg(MATCH, REQUEST)}) {
    gun->IncCount(m);
  }
  const auto c = gun->CurrentCounts();
  EXPECT_EQ(c.normal, 1);
  EXPECT_EQ(c.match, 1);
  EXPECT_EQ(c.lookup, 1);
  EXPECT_EQ(c.unicast, 2);
}

TEST_F(Registry, AddIfNotExistKeepsTheExistingEntry) {
  auto first = serve(msg(NORMAL, REQUEST));
  auto again = guns.AddIfNotExist("g1", addr(5000), 100ms);
  EXPECT_EQ(again, first);
  // The second call's port 5000 is ignored: looking up a known id does not move the gun.
  EXPECT_EQ(again->Addr().port(), 4000);
  EXPECT_TRUE(again->WindowOpen());
  EXPECT_EQ(again->CurrentCounts().normal, 1);
}

TEST_F(Registry, DeleteOfAnUnknownIdChangesNothing) {
  auto first = serve(msg(NORMAL, REQUEST));
  EXPECT_EQ(guns.Delete("nobody"), nullptr);
  EXPECT_EQ(guns.Size(), 1u);
  EXPECT_EQ(guns.Delete("g1"), first);
  EXPECT_EQ(guns.Size(), 0u);
}

TEST(RegistryWindows, AWindowOfOneSecondOrLessGivesFortySeconds) {
  gunlink::Mode mode;
  // Default options, so the real limits apply. The boundary is inclusive: 1 s becomes 40 s, while
  // 1001 ms is kept as given.
  guns::GunMap guns(mode);
  EXPECT_EQ(guns.AddIfNotExist("a", addr(1), 1s)->OnlineCheckDuration(), 40s);
  EXPECT_EQ(guns.AddIfNotExist("b", addr(1))->OnlineCheckDuration(), 40s);
  EXPECT_EQ(guns.AddIfNotExist("c", addr(1), 1001ms)->OnlineCheckDuration(), 1001ms);
}

TEST_F(Registry, ARemovedEntrysLateWindowDoesNotRemoveItsSuccessor) {
  auto old = guns.AddIfNotExist("g1", addr(4000), 100ms);
  guns.Delete("g1");
  auto successor = guns.AddIfNotExist("g1", addr(4001), 100ms);
  // Both entries share the id g1, so the old window's end may remove an entry only if it is the
  // very object the window belongs to.
  old->StartOnlineCheckTimer();  // a handler still holding the old entry
  clock.Advance(100ms);
  ASSERT_FALSE(old->WindowOpen());
  EXPECT_EQ(guns.Get("g1"), successor);
}

TEST_F(Registry, KeepaliveSettingsAreRaisedAndOverdueKeepalivesSetTheGunOffline) {
  serve(msg(NORMAL, REQUEST, BROADCAST));
  auto gun = serve(msg(NORMAL, REQUEST, UNICAST));
  clock.Advance(100ms);
  ASSERT_EQ(gun->State(), guns::Online);

  auto shot = msg(MATCH, SHOT);
  shot.mutable_params()->set_keepalive_duration(2);
  shot.mutable_params()->set_keepalive_times(0);
  // The settings 2 and 0 are raised to the minimums 5 and 3, and the call also starts the periodic
  // check.
  gun->SetKeepalive(shot);
  EXPECT_EQ(gun->Keepalive(), std::make_pair(5, 3));
  EXPECT_TRUE(gun->IsKeepaliveOn());
  EXPECT_TRUE(gun->KeepaliveCheckRunning());
  // Ticks every 5 "seconds" of 10 ms; overdue after more than 5 x 3 without a keepalive: the tick
  // at 150 ms finds the gun just in time, the one at 200 ms overdue.
  clock.Advance(150ms);
  EXPECT_EQ(gun->State(), guns::Online);
  clock.Advance(50ms);
  ASSERT_EQ(gun->State(), guns::Offline);
  EXPECT_EQ(guns.Get("g1"), gun);  // the check never removes

  // Deleting must stop the check even though this test still holds the gun, so a kept pointer does
  // not keep a ticker going.
  guns.Delete("g1");
  EXPECT_FALSE(gun->KeepaliveCheckRunning());
}

TEST_F(Registry, KeepaliveSetupNeedsParamsAndTheCheckNeedsSettings) {
  auto gun = guns.AddIfNotExist("g1", addr(4000), 100ms);
  gun->SetKeepalive(msg(MATCH, SHOT));
  EXPECT_FALSE(gun->IsKeepaliveOn());
  // Without params no settings were stored, and a check without settings must not start.
  gun->StartKeepaliveCheckTicker();
  EXPECT_FALSE(gun->KeepaliveCheckRunning());
  EXPECT_FALSE(gunlink::guns::isKeepaliveOn(5, 0));
  EXPECT_TRUE(gunlink::guns::isKeepaliveOn(5, 3));
}

TEST_F(Registry, KeepalivesInTimeKeepTheGunOnline) {
  serve(msg(NORMAL, REQUEST, BROADCAST));
  auto gun = serve(msg(NORMAL, REQUEST, UNICAST));
  clock.Advance(100ms);
  ASSERT_EQ(gun->State(), guns::Online);
  auto shot = msg(MATCH, SHOT);
  shot.mutable_params()->set_keepalive_duration(10);  // ticks every 100 ms, overdue after 1 s
  shot.mutable_params()->set_keepalive_times(10);
  gun->SetKeepalive(shot);
  // Three times the overdue time, a keepalive every 100 ms.
  for (int i = 0; i < 30; ++i) {
    // Refreshing before each step means every tick finds a keepalive only 100 ms old.
    gun->UpdateKeepaliveTS();
    clock.Advance(100ms);
  }
  EXPECT_EQ(gun->State(), guns::Online);
}

}  // namespace
}  // namespace brevakt::gunlink
