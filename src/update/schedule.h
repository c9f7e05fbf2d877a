#pragma once

#include <chrono>
#include <optional>
#include <string>

// When the updater looks for a new version: calendar triggers read in a time zone.
namespace brevakt::update {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// The time zone in which a trigger's calendar fields are read: the machine's local zone (through
// the TZ database, daylight saving included) or a fixed offset east of UTC.
struct Zone {
  bool local = true;
  std::chrono::seconds offset{0};

  static Zone Local() { return {}; }
  static Zone Fixed(std::chrono::seconds east) { return {false, east}; }
};

// A point in time seen in a time zone.
struct ZonedTime {
  TimePoint time;
  Zone zone;
};

// Calendar fields of a moment in a zone; month 1-12, day 1-31.
struct Civil {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  long nanosecond = 0;
};
Civil civilIn(TimePoint t, const Zone& zone);
// Fields out of their range carry over into the next larger one (hour 24 is the next day's 0 h,
// 31 April is 1 May, month 13 is next January).
TimePoint timeFromCivil(const Civil& c, const Zone& zone);

// Today's hour:minute in the local zone; for a daily trigger, whose date is of no account.
ZonedTime localTimeOfDay(int hour, int minute);

// A trigger of a fixed time: 0 none, 1 every hour, 2 every day, 3 every month.
enum Repeating : int { None = 0, Hourly = 1, Daily = 2, Monthly = 3 };

struct ScheduleAt {
  int Repeating = None;
  // Its zone is the trigger's; its minute, second and nanosecond (hourly), and hour (daily), and
  // day (monthly) are the trigger's.
  ZonedTime Time;
};

struct Schedule {
  bool FetchOnStart = false;
  std::chrono::nanoseconds Interval{0};  // 0: no periodic check
  ScheduleAt At;
};

// The time from now to the next trigger, which always lies in the next hour, day or month of now
// as seen in the trigger's zone, even when the trigger's time of the current one is still ahead.
// Absent for a Repeating value without a fixed time (0 or above 3).
std::optional<std::chrono::nanoseconds> delayUntilNextTriggerAt(int repeating, const ZonedTime& at,
                                                                TimePoint now);

// d written with the unit letters and no blanks: "27h29m59.5s", "24h0m0s", "1.5ms", "0s".
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace brevakt::update
