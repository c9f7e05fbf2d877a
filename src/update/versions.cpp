/*
 * Keeps the installed versions of the program on disk and decides which of them starts. An update
 * prepares a directory with makeStaging() and hands it to adopt(), which puts it in place as a
 * trial; next() counts the starts of the trial and goes back to the version before it after too
 * many, while markGood() ends the trial. The state is not held in memory: these methods read the
 * state file, change their copy and write it back, so a change lasts only once save() has
 * succeeded.
 */
#include "update/versions.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "common/files.h"
#include "common/runner.h"

namespace brevakt::update {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStateName = "state";
constexpr const char* kStateHeader = "brevakt versions 1";
// Both prefixes begin with a dot, so such a name can never pass isVersionName() and be taken for a
// version.
constexpr const char* kStagingPrefix = ".staging-";
constexpr const char* kDownloadPrefix = ".download-";

// Text of white space alone gives an empty string. "2.0.0\n" has its first other character at 0
// and its last at 4, so 5 characters remain.
std::string trim(std::string_view s) {
  const char* space = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(space) - first + 1));
}

bool isHexChecksum(std::string_view s) {
  if (s.size() != 128) return false;
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string randomSuffix() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}", rd(), rd());
}

void removeTree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// A rename is certain to outlast a power cut only once its directory has been flushed too. A
// failure here is not reported.
void syncDir(const fs::path& dir) {
  if (const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

std::optional<std::array<std::uint64_t, 3>> parseVersion(std::string_view text) {
  std::array<std::uint64_t, 3> parts{};
  std::size_t n = 0;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  if (text.empty()) return std::nullopt;
  for (;;) {
    if (n == parts.size() || p == end || *p < '0' || *p > '9') return std::nullopt;
    const auto [next, ec] = std::from_chars(p, end, parts[n]);
    if (ec != std::errc()) return std::nullopt;
    ++n;
    p = next;
    if (p == end) return parts;
    if (*p != '.') return std::nullopt;
    ++p;
  }
}

int compareVersions(std::string_view a, std::string_view b) {
  const auto va = parseVersion(a), vb = parseVersion(b);
  if (!va || !vb) return (va ? 1 : 0) - (vb ? 1 : 0);
  return *va < *vb ? -1 : (*va > *vb ? 1 : 0);
}

bool isVersionName(std::string_view text) {
  // Three 64-bit numbers of at most 20 digits and two dots make 62 characters, so the limit only
  // turns away numbers padded with leading zeros.
  return parseVersion(text).has_value() && text.size() <= 64;
}

common::Result<std::string> probeVersion(const fs::path& program,
                                         std::chrono::milliseconds timeout) {
  const common::RunResult r =
      common::runProgram(program, {"--version"}, common::Capture::Output, timeout);
  const std::string path = program.string();
  if (r.absent) {
    return common::Fail(fmt::format("fork/exec {}: {}", path, std::strerror(ENOENT)), ENOENT);
  }
  if (r.timedOut) return common::Fail(fmt::format("{} --version did not answer in time", path));
  if (r.exitStatus < 0) return r.status.error();  // it could not start
  if (r.signal != 0) {
    return common::Fail(fmt::format("{} --version failed (signal {})", path, r.signal));
  }
  if (r.exitStatus != 0) {
    return common::Fail(fmt::format("{} --version failed (exit status {})", path, r.exitStatus));
  }
  return trim(r.output);
}

VersionStore::VersionStore(fs::path dir, std::string programName)
    : dir_(std::move(dir)), programName_(std::move(programName)) {}

fs::path VersionStore::exeOf(const std::string& version) const {
  return dir_ / version / programName_;
}

common::Result<StoreState> VersionStore::load() const {
  StoreState s;
  std::ifstream in(dir_ / kStateName, std::ios::binary);
  if (!in) return s;
  auto bad = [&](const std::string& why) {
    return common::Fail(
        fmt::format("unreadable version state {}: {}", (dir_ / kStateName).string(), why));
  };
  std::string line;
  if (!std::getline(in, line) || line != kStateHeader) return bad("unknown header");
  while (std::getline(in, line)) {
    // The key ends at the first space and the rest is the value, so a notice may hold spaces.
    // save() writes an empty text field as its key and a space, which gives an empty value here.
    const auto space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    // Names become paths: only version numbers are taken, never "..", "/" or anything else.
    auto version = [&](std::string& field) {
      if (!value.empty() && !isVersionName(value)) return false;
      field = value;
      return true;
    };
    auto checksum = [&](std::string& field) {
      if (!value.empty() && !isHexChecksum(value)) return false;
      field = value;
      return true;
    };
    bool ok = true;
    if (key == "current") {
      ok = version(s.current);
    } else if (key == "previous") {
      ok = version(s.previous);
    } else if (key == "trial") {
      ok = checksum(s.trialChecksum);
    } else if (key == "trial-starts") {
      ok = std::from_chars(value.data(), value.data() + value.size(), s.trialStarts).ec ==
           std::errc();
    } else if (key == "failed") {
      ok = checksum(s.failedChecksum);
    } else if (key == "attempt") {
      ok = checksum(s.attemptChecksum);
    } else if (key == "attempt-at") {
      ok =
          std::from_chars(value.data(), value.data() + value.size(), s.attemptAt).ec == std::errc();
    } else if (key == "notice") {
      s.notice = value;
    } else {
      ok = false;
    }
    if (!ok) return bad("bad line \"" + line + "\"");
  }
  return s;
}

common::Status VersionStore::save(const StoreState& s) const {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return common::FileFail("mkdir", dir_, ec.value());
  // The file holds one field per line: a line break inside the notice would make the rest of it a
  // line of its own, which load() would refuse or read as another field.
  std::string notice = s.notice;
  for (char& c : notice) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  const std::string text = fmt::format(
      "{}\ncurrent {}\nprevious {}\ntrial {}\ntrial-starts {}\nfailed {}\nattempt {}\n"
      "attempt-at {}\nnotice {}\n",
      kStateHeader, s.current, s.previous, s.trialChecksum, s.trialStarts, s.failedChecksum,
      s.attemptChecksum, s.attemptAt, notice);
  if (auto written = common::writeFileAtomically(dir_ / kStateName, text); !written) {
    return written;
  }
  return {};
}

Launch VersionStore::next(const fs::path& factoryExe, const std::string& factoryVersion) {
  StoreState s = load().value_or(StoreState{});
  Launch factory{factoryExe, factoryVersion, false, {}};
  std::string rolledBack;
  // Each round settles one reason against the current version and then looks again, since the
  // version put back may itself be missing or older than the factory copy. It ends because every
  // repeat either empties current or replaces it by previous, which is then cleared.
  for (;;) {
    if (s.current.empty()) break;
    const bool present = common::FileExists(exeOf(s.current));
    // The package manager installed a version at least as new as the self-update's: that one
    // runs, and the older copies go.
    const bool superseded =
        !factoryVersion.empty() && compareVersions(s.current, factoryVersion) <= 0;
    // An equal version also gives way to the factory copy: with 2.1.0 in both, compareVersions()
    // returns 0. The directories go in removeStale() below, once the saved state no longer names
    // them.
    if (!present || superseded) {
      s.current.clear();
      s.previous.clear();
      s.trialChecksum.clear();
      s.trialStarts = 0;
      continue;
    }
    // adopt() sets the count to 0 and the first two starts raise it to 2; a third call that still
    // finds the trial checksum sees 2 >= 2 and rolls back.
    if (!s.trialChecksum.empty() && s.trialStarts >= kTrialStarts) {
      const std::string back =
          s.previous.empty() ? (factoryVersion.empty() ? "the installed version" : factoryVersion)
                             : s.previous;
      rolledBack =
          fmt::format("Version {} did not come up after {} starts and was rolled back to {}",
                      s.current, s.trialStarts, back);
      s.failedChecksum = s.trialChecksum;
      s.notice = rolledBack;
      removeTree(dir_ / s.current);
      s.current = s.previous;
      s.previous.clear();
      s.trialChecksum.clear();
      s.trialStarts = 0;
      continue;
    }
    break;
  }
  Launch launch = factory;
  if (!s.current.empty()) {
    launch = {exeOf(s.current), s.current, !s.trialChecksum.empty(), {}};
    if (launch.trial) ++s.trialStarts;
  }
  launch.rolledBack = rolledBack;
  // The start is counted on disk before the caller launches anything, so a program that dies at
  // once has still used up one of its starts. A system that never updated itself gets no state
  // file.
  if (fs::exists(dir_ / kStateName) || !s.current.empty() || !rolledBack.empty()) {
    static_cast<void>(save(s));
  }
  // Must follow the save: it reads the state from disk to learn which versions to keep.
  removeStale();
  return launch;
}

common::Result<fs::path> VersionStore::adopt(const fs::path& staged, const std::string& version,
                                             const std::string& checksum) {
  if (!isVersionName(version)) {
    return common::Fail(fmt::format("\"{}\" cannot name a version", version));
  }
  StoreState s = load().value_or(StoreState{});
  if (version == s.current) {
    return common::Fail(fmt::format("version {} is already installed", version));
  }
  const fs::path target = dir_ / version;
  removeTree(target);
  if (::rename(staged.c_str(), target.c_str()) != 0)
    return common::FileFail("rename", staged, errno);
  // The move is flushed before the state names the new version, so that after a power cut the
  // state does not point to a missing directory.
  syncDir(dir_);
  // A version that has not proved itself is no place to go back to: the one before it stays.
  if (!s.trialChecksum.empty()) {
    // With 1.0.0 proven, 1.1.0 on trial and 1.2.0 arriving, 1.1.0 is removed and 1.0.0 stays the
    // version to go back to.
    if (!s.current.empty()) removeTree(dir_ / s.current);
  } else {
    if (!s.previous.empty() && s.previous != s.current) removeTree(dir_ / s.previous);
    s.previous = s.current;
  }
  s.current = version;
  s.trialChecksum = checksum;
  s.trialStarts = 0;
  if (common::Status saved = save(s); !saved) {
    removeTree(target);
    return saved.error();
  }
  return exeOf(version);
}

common::Result<std::string> VersionStore::markGood(const fs::path& exe) {
  StoreState s = load().value_or(StoreState{});
  if (s.current.empty() || s.trialChecksum.empty()) return std::string();
  std::error_code ec;
  const fs::path running = fs::weakly_canonical(exe, ec);
  const fs::path current = fs::weakly_canonical(exeOf(s.current), ec);
  if (ec || running != current) return std::string();
  const std::string previous = s.previous;
  s.trialChecksum.clear();
  s.trialStarts = 0;
  s.previous.clear();
  // Saved before the old version is removed: after a kill in between, the state no longer names
  // that directory and removeStale() takes it.
  if (common::Status saved = save(s); !saved) return saved.error();
  if (!previous.empty() && previous != s.current) removeTree(dir_ / previous);
  return fmt::format("Version {} has proved itself", s.current);
}

std::string VersionStore::takeNotice() {
  StoreState s = load().value_or(StoreState{});
  if (s.notice.empty()) return {};
  std::string notice = std::move(s.notice);
  s.notice.clear();
  static_cast<void>(save(s));
  return notice;
}

common::Result<fs::path> VersionStore::makeStaging() const {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return common::FileFail("mkdir", dir_, ec.value());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path p = dir_ / (kStagingPrefix + randomSuffix());
    // mkdir() fails when the name exists, so a directory returned here was made by this call and
    // is empty; only a taken name is worth another draw.
    if (::mkdir(p.c_str(), 0755) == 0) return p;
    if (errno != EEXIST) return common::FileFail("mkdir", p, errno);
  }
  return common::Fail("no free name for a new version in " + dir_.string());
}

fs::path VersionStore::downloadPath() const {
  return dir_ / (kDownloadPrefix + randomSuffix());
}

// Takes every staging directory and download, so it must not run while an update is being
// prepared. Names that fit neither test, such as the state file, stay.
void VersionStore::removeStale() const {
  const StoreState s = load().value_or(StoreState{});
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_, ec)) {
    const std::string name = e.path().filename().string();
    const bool leftover = name.starts_with(kStagingPrefix) || name.starts_with(kDownloadPrefix);
    const bool unnamedVersion = isVersionName(name) && name != s.current && name != s.previous;
    if (leftover || unnamedVersion) removeTree(e.path());
  }
}

}  // namespace brevakt::update
