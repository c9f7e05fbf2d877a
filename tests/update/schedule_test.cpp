/*
 * Checks the text form of durations, the wait until a schedule's next trigger, and that this wait
 * follows local time across a clock change. The tests build their moments with timeFromCivil in a
 * given zone and compare exact nanoseconds. Only the last test touches the process environment,
 * and it puts TZ back before it compares.
 */
#include "update/schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace {

using namespace std::chrono_literals;
using brevakt::update::Civil;
using brevakt::update::delayUntilNextTriggerAt;
using brevakt::update::formatDuration;
using brevakt::update::timeFromCivil;
using brevakt::update::Zone;
using brevakt::update::ZonedTime;

TEST(FormatDuration, WritesUnitsLikeTheSchedulesMessage) {
  // Below one second the text is one number with its unit; from there on, smaller units are kept
  // even when zero: 24h gives 24h0m0s and 1h + 1ns gives 1h0m0.000000001s.
  const struct {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\u00b5s"},
      {1ms, "1ms"},
      {1500us, "1.5ms"},
      {1s, "1s"},
      {90s, "1m30s"},
      {24h, "24h0m0s"},
      {27h + 29min + 59s + 500ms, "27h29m59.5s"},
      {27h + 30min, "27h30m0s"},
      {23h + 30min, "23h30m0s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {-90s, "-1m30s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.text) << c.d.count();
}

// The month is January, so day 31 is a real date for the monthly case.
ZonedTime at(const Zone& z, int hour, int minute, int day = 1) {
  return {timeFromCivil({2024, 1, day, hour, minute, 0, 0}, z), z};
}

TEST(DelayUntilNextTrigger, LiesInTheNextHourDayOrMonthOfTheTriggersZone) {
  const Zone utc = Zone::Fixed(0s);
  const Zone east8 = Zone::Fixed(8h);
  const struct {
    const char* what;
    int repeating;
    ZonedTime trigger;
    Civil now;
    Zone nowZone;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"hourly at :30 asked at 10:05 is 11:30, not 10:30",
       1,
       at(utc, 0, 30),
       {2024, 3, 5, 10, 5, 0},
       utc,
       1h + 25min},
      {"hourly at :30 asked at 23:40 carries into the next day",
       1,
       at(utc, 0, 30),
       {2024, 3, 5, 23, 40, 0},
       utc,
       50min},
      {"daily 04:30 from 01:00 is tomorrow's",
       2,
       at(utc, 4, 30),
       {2024, 3, 5, 1, 0, 0},
       utc,
       27h + 30min},
      {"daily 04:30 from 05:00", 2, at(utc, 4, 30), {2024, 3, 5, 5, 0, 0}, utc, 23h + 30min},
      {"daily 04:30 on the last day of the year",
       2,
       at(utc, 4, 30),
       {2024, 12, 31, 4, 30, 0},
       utc,
       24h},
      {"daily 04:30 half a second before it",
       2,
       at(utc, 4, 30),
       {2024, 3, 5, 1, 0, 0, 500'000'000},
       utc,
       27h + 29min + 59s + 500ms},
      {"monthly on the 31st asked in March is 1 May",
       3,
       at(utc, 4, 30, 31),
       {2024, 3, 10, 0, 0, 0},
       utc,
       std::chrono::days(52) + 4h + 30min},
      {"monthly in December carries into January",
       3,
       at(utc, 0, 0, 15),
       {2024, 12, 20, 0, 0, 0},
       utc,
       std::chrono::days(26)},
      // 22:00 UTC is 06:00 the next day in UTC+8: the trigger's zone decides the day.
      {"daily 04:30 in UTC+8 asked at 22:00 UTC",
       2,
       at(east8, 4, 30),
       {2024, 3, 5, 22, 0, 0},
       utc,
       22h + 30min},
  };
  // A trigger still ahead in the current hour, day or month is passed over. Monthly on the 31st,
  // asked on 10 March, means 31 April, which rolls over to 1 May: 21 + 30 + 1 = 52 days, plus 4 h
  // 30 min.
  for (const auto& c : cases) {
    const auto now = timeFromCivil(c.now, c.nowZone);
    EXPECT_EQ(delayUntilNextTriggerAt(c.repeating, c.trigger, now), c.want) << c.what;
  }
  // 0 and 4 lie just outside the repeating kinds 1 to 3 and give no delay, which is not the same
  // as a delay of zero.
  EXPECT_EQ(delayUntilNextTriggerAt(0, at(utc, 4, 30), timeFromCivil({2024}, utc)), std::nullopt);
  EXPECT_EQ(delayUntilNextTriggerAt(4, at(utc, 4, 30), timeFromCivil({2024}, utc)), std::nullopt);
}

// The local zone through the TZ database: a day of 23 hours (daylight saving starts) is one
// day, and 04:30 is local 04:30 on both sides of it.
TEST(DelayUntilNextTrigger, FollowsTheLocalZoneAcrossDaylightSaving) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate what getenv returned; old itself then only tells unset
  // from set.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  const Zone local = Zone::Local();
  // Clocks went forward at 02:00 on 31 March 2024.
  const auto now = timeFromCivil({2024, 3, 30, 1, 0, 0}, local);
  const auto d = delayUntilNextTriggerAt(2, at(local, 4, 30), now);
  if (old != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  // 01:00 on 30 March is 00:00 UTC and 04:30 on 31 March is 02:30 UTC, so 26 h 30 min pass while
  // the wall clock moves by 27 h 30 min.
  EXPECT_EQ(d, 26h + 30min);
}

}  // namespace
