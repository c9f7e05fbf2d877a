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

std::string Updater::CheckNow() {
  std::lock_guard guard(lock_);
  const Version& v = conf_.Current;
  const Result<Version> latest = conf_.Source->LatestVersion();
  if (!latest.ok()) return latest.error;
  const std::string& offered = latest.value.Number;
  if (offered == v.Number) {
    conf_.out("Local binary (" + v.Number + ") is same as the online version (" + offered + ").");
    return {};
  }
  if (conf_.PublicKey.empty() && !conf_.AllowUnsigned) {
    return "version " + offered +
           " is offered, but updates are refused: this build has no update key "
           "(BREVAKT_UPDATE_PUBKEY)";
  }
  if (!parseVersion(offered)) {
    return "the update server offers \"" + offered + "\", which is no version number";
  }
  if (compareVersions(offered, v.Number) <= 0) {
    return "version " + offered + " offered by the update server is not newer than the running " +
           v.Number + ": refused";
  }
  if (!conf_.Store) return "no versions directory";
  if (conf_.UpgradeConfirmCallback && !conf_.UpgradeConfirmCallback("New version found")) {
    conf_.out("The user didn't confirm the upgrade.");
    return {};
  }
  const Result<std::string> checksum = conf_.Source->GetChecksum();
  if (!checksum.ok()) return checksum.error;
  if (!conf_.PublicKey.empty()) {
    const Result<std::string> sig = conf_.Source->GetSignature();
    if (!sig.ok()) return "update signature: " + sig.error;
    if (std::string err =
            verifySignature(offerText(offered, checksum.value), sig.value, conf_.PublicKey);
        !err.empty()) {
      return "version " + offered + " refused: " + err;
    }
  }

  // A package that failed is not fetched again: for good once it was verified and still did not
  // install or come up, for a while after its download or check failed.
  VersionStore& store = *conf_.Store;
  StoreState state = store.load();
  if (state.failedChecksum == checksum.value) {
    return "version " + offered +
           " failed before (installation or first start) and is not installed again; waiting "
           "for another package";
  }
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(conf_.Clock.now().time_since_epoch())
          .count();
  if (state.attemptChecksum == checksum.value && now >= state.attemptAt &&
      now - state.attemptAt < conf_.retryAfter.count()) {
    return "version " + offered +
           " failed to download or check at its last attempt; next attempt " + "after " +
           formatDuration(std::chrono::seconds(state.attemptAt + conf_.retryAfter.count() - now));
  }
  // Another package replaces what was remembered of the last one.
  if (!state.failedChecksum.empty() && state.failedChecksum != checksum.value) {
    state.failedChecksum.clear();
  }
  state.attemptChecksum = checksum.value;
  state.attemptAt = now;
  if (std::string err = store.save(state); !err.empty()) return err;

  Package package = conf_.Source->Get(v);
  if (!package.error.empty()) return package.error;
  progressReader reader(std::move(package.body), conf_.ProgressCallback, package.contentLength);
  Options opts;
  opts.TargetPath = conf_.TargetPath;
  opts.Checksum = checksum.value;
  opts.TarFile = conf_.Source->isTar();
  opts.Version = offered;
  opts.store = &store;
  opts.MaxBytes = conf_.MaxBytes;
  opts.contentLength = package.contentLength;
  opts.limits = conf_.limits;
  opts.probeTimeout = conf_.probeTimeout;
  opts.errLog = conf_.errLog;
  opts.step = conf_.step;
  bool verified = false;
  const Result<std::string> installed = applyUpdate(reader, std::move(opts), &verified);
  {
    std::lock_guard g(executableLock_);
    executable_ = installed.value;
  }
  if (!installed.ok()) {
    if (verified) {
      state = store.load();
      state.failedChecksum = checksum.value;
      store.save(state);
    }
    return installed.error;
  }
  state = store.load();
  state.attemptChecksum.clear();
  state.attemptAt = 0;
  store.save(state);
  conf_.out("Version " + offered + " installed: " + installed.value);
  if (conf_.RestartConfirmCallback && !conf_.RestartConfirmCallback(installed.value)) {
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
    if (std::string err = u.CheckNow(); !err.empty()) conf.out("Upgrade error: " + err);
  }
}

Result<std::unique_ptr<Updater>> Manage(Config conf) {
  if (!conf.Source) return {nullptr, "no update source"};
  auto u = std::make_unique<Updater>(std::move(conf));
  Updater* self = u.get();
  u->task_ = std::jthread([self](std::stop_token stop) {
    const Config& c = self->conf_;
    if (c.Schedule.FetchOnStart) {
      c.out("Doing an initial upgrade check.");
      if (std::string err = self->CheckNow(); !err.empty()) c.out("Upgrade error: " + err);
    }
    // The schedule starts only after the check at start: that one's end is its first "now".
    if (c.Schedule.Interval.count() != 0 || c.Schedule.At.Repeating != None) {
      triggerSchedule(*self, stop);
    }
  });
  return {std::move(u), {}};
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
    if (restart) restart(executable);
    return true;
  };
  conf.PublicKey = o.publicKey.empty() ? build::kUpdatePublicKey : o.publicKey;
  conf.AllowUnsigned = o.allowUnsigned;
  conf.Store = o.store;
  conf.TargetPath = o.targetPath;
  conf.out = o.out;
  conf.errLog = o.errLog;
  conf.Clock = o.clock;

  Result<std::unique_ptr<Updater>> u = Manage(std::move(conf));
  if (!u.ok()) {
    spdlog::debug("Error while setting up update manager: {}", u.error);
    return nullptr;
  }
  done->take(stop);
  return std::move(u.value);
}

}  // namespace brevakt::update
