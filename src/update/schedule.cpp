/*
 * Turns a repeating calendar trigger into a waiting time, and durations into text. Now and the
 * trigger are broken into calendar fields in the trigger's zone, the next hour, day or month is
 * combined with the trigger's smaller fields, and the result becomes a moment again, from which
 * now is subtracted. civilIn and timeFromCivil must treat the zone alike, or the delay shifts by
 * the difference.
 */
#include "update/schedule.h"

#include <cstdint>
#include <ctime>

namespace brevakt::update {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Splits t into whole seconds (rounded down) and the nanoseconds past them.
std::pair<std::time_t, long> split(TimePoint t) {
  // Rounding down keeps the nanoseconds between 0 and 999,999,999 before 1970 too: half a second
  // before the epoch is second -1 plus 500,000,000.
  auto secs = std::chrono::floor<seconds>(t);
  return {static_cast<std::time_t>(secs.time_since_epoch().count()),
          static_cast<long>((t - secs).count())};
}

// Writes the fraction of v below 10^prec into its decimal digits without trailing zeros and
// returns the whole part.
std::uint64_t fraction(std::uint64_t v, int prec, std::string& out) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = v % 10;
    // Zeros count once another digit has been seen: with prec 3, 1050 drops its last 0, keeps 5
    // and 0, and gives ".05" and 1.
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out = "." + digits;
  return v;
}

}  // namespace

Civil civilIn(TimePoint t, const Zone& zone) {
  auto [secs, nanos] = split(t);
  std::tm tm{};
  if (zone.local) {
    ::localtime_r(&secs, &tm);
  } else {
    const std::time_t shifted = secs + static_cast<std::time_t>(zone.offset.count());
    ::gmtime_r(&shifted, &tm);
  }
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos};
}

TimePoint timeFromCivil(const Civil& c, const Zone& zone) {
  std::tm tm{};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  // Lets mktime find out whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  // Both normalise fields out of their range the way the calendar carries them over.
  std::time_t secs = 0;
  if (zone.local) {
    secs = ::mktime(&tm);
  } else {
    secs = ::timegm(&tm) - static_cast<std::time_t>(zone.offset.count());
  }
  return TimePoint(seconds(secs)) + nanoseconds(c.nanosecond);
}

ZonedTime localTimeOfDay(int hour, int minute) {
  return {timeFromCivil({2000, 1, 1, hour, minute, 0, 0}, Zone::Local()), Zone::Local()};
}

std::optional<nanoseconds> delayUntilNextTriggerAt(int repeating, const ZonedTime& at,
                                                   TimePoint now) {
  const Civil n = civilIn(now, at.zone);
  const Civil t = civilIn(at.time, at.zone);
  Civil next;
  switch (repeating) {
    case Hourly:
      // Hour 23 becomes 24 and carries into the next day. For minute 15, both 10:05 and 10:50 lead
      // to 11:15, in 70 and 25 minutes.
      next = {n.year, n.month, n.day, n.hour + 1, t.minute, t.second, t.nanosecond};
      break;
    case Daily:
      next = {n.year, n.month, n.day + 1, t.hour, t.minute, t.second, t.nanosecond};
      break;
    case Monthly:
      next = {n.year, n.month + 1, t.day, t.hour, t.minute, t.second, t.nanosecond};
      break;
    default:
      return std::nullopt;
  }
  // A difference of moments, not of clock readings: a daily trigger across a daylight saving
  // change can be an hour nearer or farther.
  return timeFromCivil(next, at.zone) - now;
}

std::string formatDuration(nanoseconds d) {
  // Zero would otherwise come out as "0ns".
  if (d.count() == 0) return "0s";
  const bool negative = d.count() < 0;
  // The magnitude of the smallest duration does not fit a signed value.
  std::uint64_t u =
      negative ? -static_cast<std::uint64_t>(d.count()) : static_cast<std::uint64_t>(d.count());
  std::string out;
  if (u < 1'000'000'000) {
    std::string frac;
    if (u < 1'000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      u = fraction(u, 3, frac);
      out = std::to_string(u) + frac + "\u00b5s";
    } else {
      u = fraction(u, 6, frac);
      out = std::to_string(u) + frac + "ms";
    }
  } else {
    std::string frac;
    u = fraction(u, 9, frac);
    // For 98,999.5 s, u is 98,999 here: 59 seconds, 29 minutes, 27 hours.
    const std::uint64_t secs = u % 60, mins = (u / 60) % 60, hours = u / 3600;
    out = std::to_string(secs) + frac + "s";
    // Tests the total, not mins, so that 3605 s gives "1h0m5s".
    if (u >= 60) out = std::to_string(mins) + "m" + out;
    if (u >= 3600) out = std::to_string(hours) + "h" + out;
  }
  return negative ? "-" + out : out;
}

}  // namespace brevakt::update
