#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "brevakt/build_settings.h"
#include "common/clock.h"
#include "common/result.h"
#include "common/serial_queue.h"
#include "common/timer_queue.h"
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
  std::function<void(const common::Error& error)> ExitCallback;  // not called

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
  // The program's timer queue, which times the schedule; required for a schedule or a delayed
  // start. Its clock is the updater's: the waits run on its steady time, calendar triggers and
  // the retry interval are read from its wall time.
  common::TimerQueue* timers = nullptr;
  // The clock without a timer queue; null: the system's.
  common::Clock* clock = nullptr;
  // How often the wall clock is compared with the steady one: when it was set meanwhile (the
  // network setting a board's clock), a calendar trigger planned before is planned again.
  std::chrono::milliseconds wallCheck = std::chrono::minutes(1);
  StepHook step;
};

struct AutoUpdateOptions;

// Runs checks, one at a time: the scheduled ones on a lane of its own, never on the timer task,
// since a check downloads for minutes. Its timers and lane end when it is destroyed (a check that
// runs just then is finished first).
class Updater {
 public:
  explicit Updater(Config conf);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // One check; waits while another runs. Success also when nothing was new or the user
  // declined. Called from the updater's lane or any other thread.
  common::Status CheckNow();

  // The executable that the last installing check put in place; empty before.
  std::string executable() const;
  const Config& conf() const { return conf_; }

  // When the next check of the schedule is due, on the timer queue's clock; nothing while a
  // check runs or waits for the lane, and without a schedule.
  std::optional<common::Clock::TimePoint> nextCheck() const;

 private:
  friend common::Result<std::unique_ptr<Updater>> Manage(Config conf);
  friend std::unique_ptr<Updater> autoUpdateVersion(AutoUpdateOptions options);

  common::Clock& clock() const;
  // After delay, atStart and the check at start (when FetchOnStart) on the lane, then the
  // schedule.
  void start(std::chrono::nanoseconds delay, std::function<void()> atStart);
  // The wait for the next trigger (Interval, or the fixed time when that is sooner), counted
  // from now; none without a schedule.
  void scheduleNext();
  // Hands the job to the lane once delay has passed on the timer queue. A calendar trigger comes
  // with the wall clock's lead over the steady one when it was planned, and is planned again
  // should the wall clock be set while it waits.
  void after(std::chrono::nanoseconds delay, std::function<void()> job,
             std::optional<common::Clock::Duration> wallLeadAtPlan = std::nullopt);
  // Timer queue: plans the trigger again when the wall clock was set since it was planned; ends
  // once that trigger is no longer pending.
  void checkWall(common::TimerQueue::Id trigger);
  bool hasSchedule() const;
  bool stopping() const;

  std::mutex lock_;  // held for a whole check
  Config conf_;
  mutable std::mutex executableLock_;
  std::string executable_;

  mutable std::mutex scheduleLock_;
  bool stopping_ = false;                         // under scheduleLock_
  std::optional<common::Clock::TimePoint> next_;  // under scheduleLock_
  // The pending calendar trigger's timer (0: none) and the wall clock's lead over the steady one
  // when it was planned; under scheduleLock_.
  common::TimerQueue::Id trigger_ = 0;
  common::Clock::Duration plannedOffset_{};
  common::SerialQueue lane_;
  std::unique_ptr<common::TimerScope> timers_;  // last: its timers go first
};

// Makes an updater and starts its schedule: the check at start (when FetchOnStart) on the
// updater's lane at once, then a check at each trigger. Fails without a source, and without a
// timer queue for a schedule that needs one.
common::Result<std::unique_ptr<Updater>> Manage(Config conf);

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
  std::shared_ptr<VersionStore> store;   // required
  common::TimerQueue* timers = nullptr;  // required: the program's timer queue
  std::chrono::nanoseconds startDelay = std::chrono::seconds(60);
  ZonedTime dailyAt = localTimeOfDay(4, 30);
  std::shared_ptr<HttpClient> client{};  // absent: libcurl
  std::string targetPath{};
  std::chrono::milliseconds wallCheck = std::chrono::minutes(1);
  Print out = stdoutPrint();
  Print errLog = stderrLog();
};

// The program's self-update: an updater that starts startDelay from now (a check then, then
// daily at 04:30) and restarts into each version it installed; checks go on should that restart
// fail. Returns at once; nothing when the set-up failed. The caller keeps the updater for as
// long as checks are to run.
std::unique_ptr<Updater> autoUpdateVersion(AutoUpdateOptions options);

}  // namespace brevakt::update
