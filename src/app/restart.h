#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"

namespace brevakt::app {

// Set in the environment of a copy started by restart, naming the process it replaces: the new
// copy waits for that process's single-instance lock instead of stepping aside.
inline constexpr const char* kRestartVariable = "BREVAKT_RESTART_OF";

// Set by brevakt-supervise in the environment of the program it runs: a restart then ends the
// process with kRestartStatus and the supervisor starts the version that is to run next, so that
// a version that cannot even start is noticed and rolled back by a program that always can.
inline constexpr const char* kSupervisedVariable = "BREVAKT_SUPERVISED";
inline constexpr int kRestartStatus = 75;
bool supervised();

struct RestartOptions {
  std::vector<std::string> args;  // this process's argument list, its first element included
  std::filesystem::path monitor = "/usr/bin/monitor";
  std::filesystem::path systemctl = "/usr/bin/systemctl";
  // A run of either past this is killed: a hung tool must not keep the restart from happening.
  std::chrono::milliseconds toolTimeLimit = std::chrono::seconds(60);
  std::chrono::milliseconds pause = std::chrono::seconds(1);
  // The steps that quiet the running program, in this order, each with a pause after the first
  // and the third: the gun-link server stops ("manual stop"), the window hides, the camera stops.
  std::function<void()> stopServer = [] {};
  std::function<void()> hideWindow = [] {};
  std::function<void()> stopCamera = [] {};
  // Runs just before the process ends in favour of the new copy (the log is flushed there).
  std::function<void()> beforeExit = [] {};
  // Ends the process; tests replace it to see the hand-over without ending.
  std::function<void(int status)> exit{};
  // Without a supervisor: the new copy is watched this long; when it ends with a failure in that
  // time, afterFailedStart names the executable to start instead (empty: none, restart fails).
  std::chrono::milliseconds watch{0};
  std::function<std::filesystem::path()> afterFailedStart{};
  // Under a supervisor the restart is its job (see kSupervisedVariable).
  bool supervised = app::supervised();
};

// The path of the running program as the system reports it ("/proc/self/exe"), or why it cannot
// be read.
common::Result<std::filesystem::path> executablePath();

// Replaces the process by a new copy of the program: executable, or the running program when
// empty, started with the same arguments, environment and working directory and only the standard
// streams open. Does not return when the new copy started. Under a supervisor it only quiets the
// program and ends it with kRestartStatus. Otherwise returns the error: before
// anything was stopped when the working directory or the program cannot be found; after the
// display manager was restarted ("/usr/bin/systemctl" "restart" "sddm") when the start failed.
common::Status restart(const RestartOptions& options, const std::string& executable);

// Waits until the process named by the restart variable has ended or timeout passes; called by
// a copy started by restart before it takes the single-instance lock. Removes the variable. The
// old copy watches the new one for a few seconds before it ends, and a busy board can take as
// long again: the wait is generous.
void awaitReplacedProcess(std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace brevakt::app
