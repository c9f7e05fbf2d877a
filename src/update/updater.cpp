#include "update/updater.h"

#include <spdlog/spdlog.h>

#include <condition_variable>
#include <cstdlib>

#include "brevakt/build_settings.h"
#include "update/signature.h"

namespace brevakt::update {

Updater::Updater(Config conf) : conf_(std::move(conf)) {}

Updater::~Updater() {
  task_.request_stop();
  if (task_.joinable()) task_.join();
}

std::string Updater::executable() const {
  std::lock_guard guard(executableLock_);
  return executable_;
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
      std::chrono::duration_cast<std::chrono::seconds>(conf_.Clock.now().time_since_epoch())
          .count();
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

void triggerSchedule(Updater& u, std::stop_token stop) {
  const Config& conf = u.conf_;
  const Schedule& s = conf.Schedule;
  while (!stop.stop_requested()) {
    std::chrono::nanoseconds delay = s.Interval;
    if (s.At.Repeating != None) {
      const auto d = delayUntilNextTriggerAt(s.At.Repeating, s.At.Time, conf.Clock.now());
      if (d && (delay.count() == 0 || *d < delay)) delay = *d;
    }
    // A Repeating value without a fixed time and no interval leave nothing to wait for.
    if (delay.count() <= 0) return;
    if (!conf.Clock.sleep(delay, stop)) return;
    conf.out("Scheduled upgrade check after " + formatDuration(delay) + ".");
    if (common::Status checked = u.CheckNow(); !checked) {
      conf.out("Upgrade error: " + checked.error().message);
    }
  }
}

common::Result<std::unique_ptr<Updater>> Manage(Config conf) {
  if (!conf.Source) return common::Fail("no update source");
  auto u = std::make_unique<Updater>(std::move(conf));
  Updater* self = u.get();
  u->task_ = std::jthread([self](std::stop_token stop) {
    const Config& c = self->conf_;
    if (c.Schedule.FetchOnStart) {
      c.out("Doing an initial upgrade check.");
      if (common::Status checked = self->CheckNow(); !checked) {
        c.out("Upgrade error: " + checked.error().message);
      }
    }
    // The schedule starts only after the check at start: that one's end is its first "now".
    if (c.Schedule.Interval.count() != 0 || c.Schedule.At.Repeating != None) {
      triggerSchedule(*self, stop);
    }
  });
  return u;
}

std::string updateUrl() {
  const char* env = std::getenv("BREVAKT_UPDATE_URL");
  return env != nullptr && *env != '\0' ? env : build::kUpdateUrl;
}

namespace {

// Holds up to two signals; a put never waits.
class DoneQueue {
 public:
  void put() {
    std::lock_guard guard(m_);
    if (count_ < 2) ++count_;
    cv_.notify_all();
  }
  bool take(std::stop_token stop) {
    std::unique_lock lock(m_);
    if (!cv_.wait(lock, stop, [&] { return count_ > 0; })) return false;
    --count_;
    return true;
  }

 private:
  std::mutex m_;
  std::condition_variable_any cv_;
  int count_ = 0;
};

}  // namespace

std::unique_ptr<Updater> autoUpdateVersion(AutoUpdateOptions o, std::stop_token stop) {
  if (!o.clock.sleep(o.startDelay, stop)) return nullptr;
  spdlog::debug("To Start autoUpdateVersion.");
  auto done = std::make_shared<DoneQueue>();

  Config conf;
  conf.Source = NewHTTPSource(o.client, o.baseUrl);
  conf.Current = {o.version.empty() ? build::kVersion : o.version, 0};
  conf.Schedule.FetchOnStart = true;
  conf.Schedule.At = {Daily, o.dailyAt};
  conf.ProgressCallback = o.progress;
  conf.UpgradeConfirmCallback = [](const std::string&) { return true; };
  // The restart starts the executable that the installation put in place: the running one's
  // path names the removed backup by now.
  conf.RestartConfirmCallback = [done, restart = o.restart](const std::string& executable) {
    done->put();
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
  conf.Clock = o.clock;

  common::Result<std::unique_ptr<Updater>> u = Manage(std::move(conf));
  if (!u) {
    spdlog::debug("Error while setting up update manager: {}", u.error().message);
    return nullptr;
  }
  done->take(stop);
  return std::move(*u);
}

}  // namespace brevakt::update
