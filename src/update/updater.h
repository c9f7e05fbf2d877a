#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "brevakt/build_settings.h"
#include "update/apply.h"
#include "update/print.h"
#include "update/progress.h"
#include "update/schedule.h"
#include "update/source.h"
#include "update/versions.h"

// The self-update: a check at start and then on a schedule; a new version offered by the update
// server is downloaded, verified, installed and handed to the restart.
namespace brevakt::update {

struct Config {
  Version Current;
  std::shared_ptr<update::Source> Source;
  update::Schedule Schedule;
  update::ProgressCallback ProgressCallback;  // during the download
  // Asked after an installation with the path of the executable it put in place; an absent one
  // counts as consent.
  std::function<bool(const std::string& executable)> RestartConfirmCallback;
  // Asked before a download; an absent one counts as consent.
  std::function<bool(const std::string& message)> UpgradeConfirmCallback;
  std::function<void(const std::string& error)> ExitCallback;  // not called

  // The key (PEM) whose signature of the offered version and checksum a package needs. Without
  // one every update is refused, unless AllowUnsigned (test benches only: whoever answers for
  // the update server then decides what is installed).
  std::string PublicKey;
  bool AllowUnsigned = false;
  // Where new versions go; required.
  std::shared_ptr<VersionStore> Store;
  // The running executable; empty: the running one.
  std::string TargetPath;
  std::uint64_t MaxBytes = kMaxPackageBytes;
  UnpackLimits limits;
  std::chrono::milliseconds probeTimeout = std::chrono::seconds(20);
  // A package whose download or check failed is fetched again only after this long, however
  // often the program restarts meanwhile.
  std::chrono::seconds retryAfter = std::chrono::hours(12);
  Print out = stdoutPrint();
  Print errLog = stderrLog();
  update::Clock Clock;
  StepHook step;
};

// Runs checks, one at a time. Its tasks end when it is destroyed.
class Updater {
 public:
  explicit Updater(Config conf);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // One check; waits while another runs. Success also when nothing was new or the user
  // declined. Called from the updater's task or any other thread.
  common::Status CheckNow();

  // The executable that the last installing check put in place; empty before.
  std::string executable() const;
  const Config& conf() const { return conf_; }

 private:
  friend common::Result<std::unique_ptr<Updater>> Manage(Config conf);
  friend void triggerSchedule(Updater& u, std::stop_token stop);

  std::mutex lock_;  // held for a whole check
  Config conf_;
  mutable std::mutex executableLock_;
  std::string executable_;
  std::jthread task_;
};

// Makes an updater and starts its task: the check at start (when FetchOnStart), then the schedule.
// Fails only without a source.
common::Result<std::unique_ptr<Updater>> Manage(Config conf);

// Sleeps until each next trigger (Interval, or the fixed time when that is sooner) and checks,
// until stop is requested.
void triggerSchedule(Updater& u, std::stop_token stop);

// The base address of the update server: BREVAKT_UPDATE_URL from the environment when set and not
// empty, else the build's.
std::string updateUrl();

// What the program's self-update needs from the entry.
struct AutoUpdateOptions {
  // Replaces the process by the given executable; returns only on failure.
  std::function<common::Status(const std::string& executable)> restart;
  update::ProgressCallback progress = [](double, const common::Status&) {};

  std::string baseUrl = updateUrl();
  std::string version{};    // empty: the build's
  std::string publicKey{};  // empty: the build's (BREVAKT_UPDATE_PUBKEY)
  bool allowUnsigned = build::kUpdateUnsigned;
  std::shared_ptr<VersionStore> store;  // required
  std::chrono::nanoseconds startDelay = std::chrono::seconds(60);
  ZonedTime dailyAt{};                   // default: 04:30 local
  std::shared_ptr<HttpClient> client{};  // absent: libcurl
  std::string targetPath{};
  update::Clock clock{};
  Print out = stdoutPrint();
  Print errLog = stderrLog();
};

// The program's self-update task: waits startDelay, starts the updater (a check now, then daily
// at 04:30) and returns it once a restart into an installed version was asked for; the caller
// keeps it, so that checks go on should that restart fail. Returns nothing when the set-up failed
// or stop was requested first.
std::unique_ptr<Updater> autoUpdateVersion(AutoUpdateOptions options, std::stop_token stop = {});

}  // namespace brevakt::update
