#include "device/match_button.h"

#include <spdlog/spdlog.h>

#include "common/files.h"
#include "common/runner.h"

namespace brevakt::device {
namespace {

// The next tick of a ticker that drops the ticks it could not deliver.
common::Clock::TimePoint nextTick(common::Clock::TimePoint tick, std::chrono::milliseconds period,
                                  common::Clock::TimePoint now) {
  tick += period;
  return tick > now ? tick : now + period;
}

}  // namespace

MatchButton::MatchButton(Lights& lights, std::function<void(bool match)> setMatch,
                         common::TimerQueue& timers, common::SerialQueue& lane,
                         MatchButtonOptions options)
    : lights_(lights),
      setMatch_(std::move(setMatch)),
      queue_(timers),
      lane_(lane),
      options_(std::move(options)),
      timers_(timers) {
  std::lock_guard guard(lock_);
  const auto now = queue_.Now();
  since_ = now;
  readerTick_ = now + options_.tick;
  watcherTick_ = now + options_.tick;
  laterLocked(readerTick_, [this] { readerTick(); });
  laterLocked(watcherTick_, [this] { watcherTick(); });
}

MatchButton::~MatchButton() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  // No timer runs from here on; what the timers posted before finds stopping_ set.
  timers_.CancelAll();
  lane_.Flush();
}

void MatchButton::laterLocked(Clock::TimePoint at, std::function<void()> fn) {
  if (stopping_) return;
  const auto now = queue_.Now();
  timers_.Schedule(at > now ? at - now : Clock::Duration::zero(), std::move(fn));
}

void MatchButton::takeLocked(int reading) {
  // A 0 after a 0 keeps the time the button was first seen held.
  if (reading != last_ || reading == 1) {
    last_ = reading;
    since_ = queue_.Now();
  }
}

void MatchButton::nextReadLocked() {
  laterLocked(readerTick_, [this] { readerTick(); });
}

void MatchButton::readerTick() {
  std::lock_guard guard(lock_);
  const auto now = queue_.Now();
  readerTick_ = nextTick(readerTick_, options_.tick, now);
  // The run waits for a child program: the lane does it.
  laterLocked(now + options_.readDelay, [this] { lane_.Post([this] { read(); }); });
}

void MatchButton::read() {
  {
    std::lock_guard guard(lock_);
    if (stopping_) return;
  }
  std::optional<int> reading;
  if (common::FileExists(options_.tool)) {
    const auto r =
        common::runProgram(options_.tool, {"-g"}, common::Capture::Output, options_.toolTimeLimit);
    // "0" is the held button; anything else, a line end after it included, is released. A failed
    // run reads nothing: one bad run of the tool must not leave the button dead for the season.
    if (r.ok()) reading = r.output == "0" ? 0 : 1;
  }
  std::lock_guard guard(lock_);
  if (reading && paused_) {
    // Match mode takes no readings: the reader waits with this one until the pause is over.
    waiting_ = reading;
    return;
  }
  if (reading) takeLocked(*reading);
  nextReadLocked();
}

void MatchButton::watcherTick() {
  std::lock_guard guard(lock_);
  const auto now = queue_.Now();
  watcherTick_ = nextTick(watcherTick_, options_.tick, now);
  if (last_ != 0 || now - since_ <= options_.holdTime) {
    laterLocked(watcherTick_, [this] { watcherTick(); });
    return;
  }
  paused_ = true;
  // Saving and the strip's runs wait for the disk and child programs: the lane does them.
  lane_.Post([this] { enter(); });
}

void MatchButton::enter() {
  {
    std::lock_guard guard(lock_);
    if (stopping_) return;
  }
  (void)lights_.SaveLight();
  setMatch_(true);
  spdlog::debug("In Mode: MATCH");
  lights_.FlashLight();
  {
    std::lock_guard guard(lock_);
    laterLocked(queue_.Now() + options_.matchDuration, [this] {
      setMatch_(false);
      spdlog::debug("In Mode: NORMAL");
    });
  }
  lights_.RestoreLight();
  std::lock_guard guard(lock_);
  laterLocked(queue_.Now() + options_.matchDuration, [this] { resume(); });
}

void MatchButton::resume() {
  std::lock_guard guard(lock_);
  paused_ = false;
  // The button has to be seen released and held again before the next entry.
  last_ = 1;
  since_ = queue_.Now();
  watcherTick_ = since_ + options_.tick;
  laterLocked(watcherTick_, [this] { watcherTick(); });
  if (waiting_) {
    takeLocked(*waiting_);
    waiting_.reset();
    nextReadLocked();
  }
}

}  // namespace brevakt::device
