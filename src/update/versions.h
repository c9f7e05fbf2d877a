#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

// The versions the self-update installed, kept apart from the copy the system's package manager
// installed (the factory copy): each in a directory of its own under one versions directory, with
// a small state file that says which one runs, which one ran before it, and whether the running
// one has proved itself yet. The previous version stays until then, so that a version that does
// not come up is replaced by the one before it without anybody's help.
//
// One process at a time changes a store: the program while it installs (under its single-instance
// lock) or marks itself good, the supervisor between two starts of the program. Every change of
// the state is a whole-file replacement, so that a kill leaves the old or the new state.
namespace brevakt::update {

// "major.minor.patch", 1 to 3 decimal numbers (missing ones count as 0); nothing for any other
// text.
std::optional<std::array<std::uint64_t, 3>> parseVersion(std::string_view text);
// <0, 0, >0 as a is older, the same as or newer than b. A text that is no version counts as older
// than any version.
int compareVersions(std::string_view a, std::string_view b);
// Whether text may name a version's directory: a version number, so never "..", "/" or a hidden
// name.
bool isVersionName(std::string_view text);

// The text a program prints for "--version", trimmed; an error when it does not run, fails, or
// takes longer than timeout.
common::Result<std::string> probeVersion(
    const std::filesystem::path& program,
    std::chrono::milliseconds timeout = std::chrono::seconds(20));

struct StoreState {
  std::string current;   // the running version's directory name; empty: the factory copy
  std::string previous;  // the version to go back to; empty: the factory copy
  // Set while current has not proved itself: the checksum of the package it came from, and how
  // often it was started since.
  std::string trialChecksum;
  int trialStarts = 0;
  // The package that failed to install or was rolled back: never installed again (until the
  // server offers another one, which replaces this).
  std::string failedChecksum;
  // The last download attempt, so that a package whose download keeps failing is fetched at most
  // once per retry interval, however often the program restarts.
  std::string attemptChecksum;
  std::int64_t attemptAt = 0;  // seconds since the epoch
  // What the next program that starts tells the operator once (a roll-back).
  std::string notice;
};

// Which executable to start, and why.
struct Launch {
  std::filesystem::path exe;
  std::string version;     // empty for the factory copy when its version is unknown
  bool trial = false;      // a version that has not proved itself yet
  std::string rolledBack;  // set when this choice put the previous version back: what happened
};

class VersionStore {
 public:
  // A version that failed this many starts without proving itself is rolled back.
  static constexpr int kTrialStarts = 2;

  // dir holds the versions (created when missing); programName is the executable's file name in
  // each version's directory.
  explicit VersionStore(std::filesystem::path dir, std::string programName = "brevakt");

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path exeOf(const std::string& version) const;

  // The state as stored; a missing state file reads as empty (the factory copy runs). An
  // unreadable one is an error, after which callers go on with the empty state.
  common::Result<StoreState> load() const;
  common::Status save(const StoreState& s) const;

  // What to start: the newer of the factory copy and the current version (a version older than
  // the factory copy, after the package manager installed a newer one, is dropped). Counts a
  // start of a trial version; a trial version that already had kTrialStarts starts is rolled back
  // first (removed, its package remembered as failed, the previous version current again).
  Launch next(const std::filesystem::path& factoryExe, const std::string& factoryVersion);

  // Makes the prepared directory staged the current version (a trial of the package with
  // checksum), the current one the previous; removes any version older than both. Returns the
  // new version's executable, or the failure (the state is unchanged then).
  common::Result<std::filesystem::path> adopt(const std::filesystem::path& staged,
                                              const std::string& version,
                                              const std::string& checksum);

  // Called by a program that has come up: when exe is the current trial version, it has proved
  // itself; the previous version is removed. Returns what was done, empty when nothing.
  common::Result<std::string> markGood(const std::filesystem::path& exe);

  // The notice left by a roll-back, once; empty when none.
  std::string takeNotice();

  // A new, empty directory for preparing a version, and a temporary file name for a download;
  // both hidden, so that removeStale() finds what a kill left behind.
  common::Result<std::filesystem::path> makeStaging() const;
  std::filesystem::path downloadPath() const;
  // Removes preparation directories and downloads left by an interrupted update, and version
  // directories that the state does not name.
  void removeStale() const;

 private:
  std::filesystem::path dir_;
  std::string programName_;
};

}  // namespace brevakt::update
