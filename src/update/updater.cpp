#include "update/updater.h"

#include <spdlog/spdlog.h>

#include <cstdlib>

#include "brevakt/build_settings.h"
#include "update/signature.h"

namespace brevakt::update {

Updater::Updater(Config conf) : conf_(std::move(conf)) {
  if (conf_.timers != nullptr) timers_ = std::make_unique<common::TimerScope>(*conf_.timers);
}

common::Clock& Updater::clock() const {
  if (conf_.timers != nullptr) return conf_.timers->clock();
  return conf_.clock != nullptr ? *conf_.clock : common::Clock::System();
}

namespace {

// How far the wall clock may drift from the steady one between two looks before it counts as set:
// far more than time adjustments slew in a minute, far less than a clock set by the network moves.
constexpr std::chrono::seconds kWallJump{2};

common::Clock::Duration wallLead(const common::Clock& clock) {
  return std::chrono::duration_cast<common::Clock::Duration>(clock.Wall().time_since_epoch()) -
         clock.Now().time_since_epoch();
}

}  // namespace

Updater::~Updater() {
  {
    std::lock_guard guard(scheduleLock_);
    stopping_ = true;
  }
  // No timer hands on a check from here; the lane finishes the check it runs, if any, and
  // skips what waits behind it.
  if (timers_) timers_->CancelAll();
  lane_.Flush();
}

std::string Updater::executable() const {
  std::lock_guard guard(executableLock_);
  return executable_;
}

std::optional<common::Clock::TimePoint> Updater::nextCheck() const {
  std::lock_guard guard(scheduleLock_);
  return next_;
}

common::Status Updater::CheckNow() {
  std::lock_guard guard(lock_);
  const Version& v = conf_.Current;
  const common::Result<Version> latest = conf_.Source->LatestVersion();
  if (!latest) return latest.error();
  const std::string& offered = latest->Number;
  if (offered == v.Number) {
    conf_.out("Local binary (" + v.Number + ") is same as the online version (" + offered + ").");
    return {};
  }
  if (conf_.PublicKey.empty() && !conf_.AllowUnsigned) {
    return common::Fail("version " + offered +
                        " is offered, but updates are refused: this build has no update key "
                        "(BREVAKT_UPDATE_PUBKEY)");
  }
  if (!parseVersion(offered)) {
    return common::Fail("the update server offers \"" + offered + "\", which is no version number");
  }
  if (compareVersions(offered, v.Number) <= 0) {
    return common::Fail("version " + offered +
                        " offered by the update server is not newer than the running " + v.Number +
                        ": refused");
  }
  if (!conf_.Store) return common::Fail("no versions directory");
  if (conf_.UpgradeConfirmCallback && !conf_.UpgradeConfirmCallback("New version found")) {
    conf_.out("The user didn't confirm the upgrade.");
    return {};
  }
  const common::Result<std::string> checksum = conf_.Source->GetChecksum();
  if (!checksum) return checksum.error();
  if (!conf_.PublicKey.empty()) {
    const common::Result<std::string> sig = conf_.Source->GetSignature();
    if (!sig) return common::Fail("update signature: " + sig.error().message, sig.error().code);
    if (common::Status valid =
            verifySignature(offerText(offered, *checksum), *sig, conf_.PublicKey);
        !valid) {
      return common::Fail("version " + offered + " refused: " + valid.error().message);
    }
  }

  // A package that failed is not fetched again: for good once it was verified and still did not
  // install or come up, for a while after its download or check failed.
  VersionStore& store = *conf_.Store;
  StoreState state = store.load().value_or(StoreState{});
  if (state.failedChecksum == *checksum) {
    return common::Fail("version " + offered +
                        " failed before (installation or first start) and is not installed "
                        "again; waiting for another package");
  }
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(clock().Wall().time_since_epoch()).count();
  if (state.attemptChecksum == *checksum && now >= state.attemptAt &&
      now - state.attemptAt < conf_.retryAfter.count()) {
    return common::Fail(
        "version " + offered + " failed to download or check at its last attempt; next attempt " +
        "after " +
        formatDuration(std::chrono::seconds(state.attemptAt + conf_.retryAfter.count() - now)));
  }
  // Another package replaces what was remembered of the last one.
  if (!state.failedChecksum.empty() && state.failedChecksum != *checksum) {
    state.failedChecksum.clear();
  }
  state.attemptChecksum = *checksum;
  state.attemptAt = now;
  if (common::Status saved = store.save(state); !saved) return saved;

  common::Result<Package> package = conf_.Source->Get(v);
  if (!package) return package.error();
  progressReader reader(std::move(package->body), conf_.ProgressCallback, package->contentLength);
  Options opts;
  opts.TargetPath = conf_.TargetPath;
  opts.Checksum = *checksum;
  opts.TarFile = conf_.Source->isTar();
  opts.Version = offered;
  opts.store = &store;
  opts.MaxBytes = conf_.MaxBytes;
  opts.contentLength = package->contentLength;
  opts.limits = conf_.limits;
  opts.probeTimeout = conf_.probeTimeout;
  opts.errLog = conf_.errLog;
  opts.step = conf_.step;
  bool verified = false;
  const common::Result<std::string> installed = applyUpdate(reader, std::move(opts), &verified);
  {
    std::lock_guard g(executableLock_);
    executable_ = installed.value_or(std::string());
  }
  if (!installed) {
    if (verified) {
      state = store.load().value_or(StoreState{});
      state.failedChecksum = *checksum;
      static_cast<void>(store.save(state));
    }
    return installed.error();
  }
  state = store.load().value_or(StoreState{});
  state.attemptChecksum.clear();
  state.attemptAt = 0;
  static_cast<void>(store.save(state));
  conf_.out("Version " + offered + " installed: " + *installed);
  if (conf_.RestartConfirmCallback && !conf_.RestartConfirmCallback(*installed)) {
    conf_.out("The user didn't confirm restarting the application after upgrade.");
  }
  return {};
}

bool Updater::hasSchedule() const {
  return conf_.Schedule.Interval.count() != 0 || conf_.Schedule.At.Repeating != None;
}

bool Updater::stopping() const {
  std::lock_guard guard(scheduleLock_);
  return stopping_;
}

void Updater::after(std::chrono::nanoseconds delay, std::function<void()> job,
                    std::optional<common::Clock::Duration> wallLeadAtPlan) {
  auto onLane = [this, job = std::move(job)] {
    if (!stopping()) job();
  };
  std::lock_guard guard(scheduleLock_);
  if (stopping_) return;
  if (delay.count() <= 0) {
    lane_.Post(std::move(onLane));
    return;
  }
  if (!timers_) return;
  const auto wait = std::chrono::duration_cast<common::Clock::Duration>(delay);
  next_ = timers_->queue().Now() + wait;
  const common::TimerQueue::Id id =
      timers_->Schedule(wait, [this, onLane = std::move(onLane)]() mutable {
        // Only hands the check on: every other timer of the program waits behind this callback.
        {
          std::lock_guard inner(scheduleLock_);
          next_.reset();
          trigger_ = 0;
        }
        lane_.Post(std::move(onLane));
      });
  if (!wallLeadAtPlan || id == 0) return;
  trigger_ = id;
  plannedOffset_ = *wallLeadAtPlan;
  // One look at the wall clock per period while this trigger waits; the looks end with it.
  timers_->Schedule(conf_.wallCheck, [this, id] { checkWall(id); });
}

void Updater::start(std::chrono::nanoseconds delay, std::function<void()> atStart) {
  after(delay, [this, atStart = std::move(atStart)] {
    if (atStart) atStart();
    if (conf_.Schedule.FetchOnStart) {
      conf_.out("Doing an initial upgrade check.");
      if (common::Status checked = CheckNow(); !checked) {
        conf_.out("Upgrade error: " + checked.error().message);
      }
    }
    // The schedule starts only after the check at start: that one's end is its first "now".
    scheduleNext();
  });
}

void Updater::scheduleNext() {
  if (!hasSchedule()) return;
  const Schedule& s = conf_.Schedule;
  std::chrono::nanoseconds delay = s.Interval;
  const common::Clock::Duration lead = wallLead(clock());
  if (s.At.Repeating != None) {
    const auto d = delayUntilNextTriggerAt(s.At.Repeating, s.At.Time,
                                           TimePoint(clock().Wall().time_since_epoch()));
    if (d && (delay.count() == 0 || *d < delay)) delay = *d;
  }
  // A Repeating value without a fixed time and no interval leave nothing to wait for.
  if (delay.count() <= 0) return;
  const std::optional<common::Clock::Duration> calendar =
      s.At.Repeating != None ? std::optional(lead) : std::nullopt;
  after(
      delay,
      [this, delay] {
        conf_.out("Scheduled upgrade check after " + formatDuration(delay) + ".");
        if (common::Status checked = CheckNow(); !checked) {
          conf_.out("Upgrade error: " + checked.error().message);
        }
        scheduleNext();
      },
      calendar);
}

// On the timer queue, as the trigger itself: the trigger cannot fire while this runs.
void Updater::checkWall(common::TimerQueue::Id trigger) {
  common::Clock::Duration moved{};
  {
    std::lock_guard guard(scheduleLock_);
    if (stopping_ || trigger_ != trigger) return;
    moved = wallLead(clock()) - plannedOffset_;
    if (moved < kWallJump && moved > -kWallJump) {
      timers_->Schedule(conf_.wallCheck, [this, trigger] { checkWall(trigger); });
      return;
    }
    if (!timers_->Cancel(trigger_)) return;
    trigger_ = 0;
    next_.reset();
  }
  spdlog::info("the wall clock moved by {}: the next update check is planned again",
               formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(moved)));
  scheduleNext();
}

namespace {

common::Status canRun(const Config& conf, bool timed) {
  if (!conf.Source) return common::Fail("no update source");
  if (timed && conf.timers == nullptr) {
    return common::Fail("no timer queue for the update schedule");
  }
  return {};
}

}  // namespace

common::Result<std::unique_ptr<Updater>> Manage(Config conf) {
  const bool timed = conf.Schedule.Interval.count() != 0 || conf.Schedule.At.Repeating != None;
  if (common::Status ready = canRun(conf, timed); !ready) return ready.error();
  auto u = std::make_unique<Updater>(std::move(conf));
  u->start(std::chrono::nanoseconds(0), {});
  return u;
}

std::string updateUrl() {
  const char* env = std::getenv("BREVAKT_UPDATE_URL");
  return env != nullptr && *env != '\0' ? env : build::kUpdateUrl;
}

std::unique_ptr<Updater> autoUpdateVersion(AutoUpdateOptions o) {
  Config conf;
  conf.Source = NewHTTPSource(o.client, o.baseUrl);
  conf.Current = {o.version.empty() ? build::kVersion : o.version, 0};
  conf.Schedule.FetchOnStart = true;
  conf.Schedule.At = {Daily, o.dailyAt};
  conf.ProgressCallback = o.progress;
  conf.UpgradeConfirmCallback = [](const std::string&) { return true; };
  // The restart starts the executable that the installation put in place: the running one's
  // path names the removed backup by now.
  conf.RestartConfirmCallback = [restart = o.restart](const std::string& executable) {
    // A failed restart leaves this version running; the checks go on.
    if (restart) static_cast<void>(restart(executable));
    return true;
  };
  conf.PublicKey = o.publicKey.empty() ? build::kUpdatePublicKey : o.publicKey;
  conf.AllowUnsigned = o.allowUnsigned;
  conf.Store = o.store;
  conf.TargetPath = o.targetPath;
  conf.out = o.out;
  conf.errLog = o.errLog;
  conf.timers = o.timers;
  conf.wallCheck = o.wallCheck;

  if (common::Status ready = canRun(conf, true); !ready) {
    spdlog::debug("Error while setting up update manager: {}", ready.error().message);
    return nullptr;
  }
  auto u = std::make_unique<Updater>(std::move(conf));
  u->start(o.startDelay, [] { spdlog::debug("To Start autoUpdateVersion."); });
  return u;
}

}  // namespace brevakt::update
