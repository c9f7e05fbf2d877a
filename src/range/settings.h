#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "common/result.h"

namespace brevakt::range {

// The range's settings, "settings.json" in the data directory, written with its defaults at the
// first start (readable by the range's user only: it holds the targets' broker password).
struct Settings {
  std::string mqttUser;  // the targets' broker login; the targets' defaults
  std::string mqttPassword;
  int matchShots = 60;
  int seriesShots = 10;
  bool loginToView = false;  // true: the pages need the officer's login too
};
common::Result<Settings> loadSettings(const std::filesystem::path& dataDir);

// The range officer's password, kept as a salted scrypt hash in "officer.json", and the sessions
// of a login (a cookie). Wrong passwords are rate-limited per address. Any thread.
class Officer {
 public:
  explicit Officer(std::filesystem::path dataDir);

  bool hasPassword() const;
  common::Result<void> setPassword(const std::string& password);
  // A session token for a right password; an error (wrong, or too many tries) otherwise.
  common::Result<std::string> login(const std::string& password, const std::string& from);
  bool valid(const std::string& session);
  void logout(const std::string& session);

  static constexpr int kMaxFailures = 5;  // per address and minute

 private:
  std::filesystem::path file_;
  std::mutex lock_;
  std::map<std::string, std::chrono::steady_clock::time_point> sessions_;
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, int>> failures_;
};

}  // namespace brevakt::range
