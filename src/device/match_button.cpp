#include "device/match_button.h"

#include <spdlog/spdlog.h>

#include <thread>

#include "common/files.h"
#include "common/runner.h"

namespace brevakt::device {
namespace {

using Clock = std::chrono::steady_clock;

// Sleeps until deadline; false when stop was requested first.
bool sleepUntil(std::stop_token stop, Clock::time_point deadline) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait_until(lk, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

bool sleepFor(std::stop_token stop, std::chrono::milliseconds d) {
  return sleepUntil(stop, Clock::now() + d);
}

// The next tick of a ticker that drops the ticks it could not deliver.
Clock::time_point nextTick(Clock::time_point tick, std::chrono::milliseconds period) {
  tick += period;
  const auto now = Clock::now();
  return tick > now ? tick : now + period;
}

}  // namespace

bool ButtonReadings::send(int reading, std::stop_token stop) {
  std::unique_lock lk(lock_);
  if (!changed_.wait(lk, stop, [this] { return !slot_; })) return false;
  slot_ = reading;
  changed_.notify_all();
  if (!changed_.wait(lk, stop, [this] { return !slot_; })) {
    slot_.reset();
    return false;
  }
  return true;
}

std::optional<int> ButtonReadings::receiveUntil(Clock::time_point deadline, std::stop_token stop) {
  std::unique_lock lk(lock_);
  if (!changed_.wait_until(lk, stop, deadline, [this] { return slot_.has_value(); })) return {};
  const int r = *slot_;
  slot_.reset();
  changed_.notify_all();
  return r;
}

void listenForKey(std::stop_token stop, const MatchButtonOptions& options, ButtonReadings& out) {
  auto tick = Clock::now() + options.tick;
  for (;;) {
    if (!sleepUntil(stop, tick)) return;
    tick = nextTick(tick, options.tick);
    if (!common::FileExists(options.tool)) continue;
    if (!sleepFor(stop, options.readDelay)) return;
    const auto r = common::runProgram(options.tool, {"-g"}, common::Capture::Output);
    if (r.absent) continue;
    if (!r.ok()) return;
    // "0" is the held button; anything else, a line end after it included, is released.
    if (!out.send(r.output == "0" ? 0 : 1, stop)) return;
  }
}

void GetMatchButtonStatus(std::stop_token stop, Lights& lights,
                          std::function<void(bool match)> setMatch, MatchButtonOptions options) {
  ButtonReadings readings;
  std::optional<common::TimerQueue> ownTimers;
  if (!options.timers) ownTimers.emplace();
  // Declared before the reader, after setMatch: gone (and no end of match mode pending) before
  // this function returns.
  common::TimerScope modeTimer(options.timers ? *options.timers : *ownTimers);
  std::jthread reader([&](std::stop_token st) { listenForKey(st, options, readings); });

  int last = 0;
  auto since = Clock::now();
  auto tick = since + options.tick;
  for (;;) {
    const std::optional<int> reading = readings.receiveUntil(tick, stop);
    if (stop.stop_requested()) return;
    if (reading) {
      // A 0 after a 0 keeps the time the button was first seen held.
      if (*reading != last || *reading == 1) {
        last = *reading;
        since = Clock::now();
      }
      continue;
    }
    tick = nextTick(tick, options.tick);
    if (last != 0 || Clock::now() - since <= options.holdTime) continue;

    lights.SaveLight();
    setMatch(true);
    spdlog::debug("In Mode: MATCH");
    lights.FlashLight();
    modeTimer.Schedule(options.matchDuration, [&setMatch] {
      setMatch(false);
      spdlog::debug("In Mode: NORMAL");
    });
    lights.RestoreLight();
    // No readings meanwhile: the reader waits with its reading until this pause is over.
    if (!sleepFor(stop, options.matchDuration)) return;
    last = 1;
    since = Clock::now();
    tick = since + options.tick;
  }
}

}  // namespace brevakt::device
