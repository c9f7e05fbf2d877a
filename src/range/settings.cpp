/*
 * Loads the range's settings from a JSON file and keeps the officer's password and login sessions.
 * Files are written through writePrivate, which replaces the old one in a single step. setPassword
 * stores the salt and the scrypt costs beside the hash, and login reads them back at each try to
 * derive the same key and compare. Sessions and failure counts live only in memory under lock_, so
 * a restart ends every login, while the password stays on disk.
 */
#include "range/settings.h"

#include <brevakt/build_settings.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace brevakt::range {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// scrypt needs about 128 * N * r bytes: 128 * 32768 * 8 is 32 MiB, within the 64 MiB that derive
// allows. Doubling N would pass that limit and make derive fail.
constexpr std::uint64_t kScryptN = 1 << 15;
constexpr std::uint64_t kScryptR = 8;
constexpr std::uint64_t kScryptP = 1;
constexpr std::chrono::hours kSessionLife{12};

std::string hex(const unsigned char* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

// Reads two digits at a time, so "0aff" gives the bytes 10 and 255, and an odd last digit is
// dropped. A pair that does not start with a hex digit makes std::stoi throw, which login catches.
std::string unhex(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// Written whole: a temporary file beside it, synced, renamed over it.
common::Result<void> writePrivate(const std::filesystem::path& file, const std::string& text) {
  // The temporary file sits in the same directory because rename is atomic only within one file
  // system.
  const auto tmp = file.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return common::Error{"cannot write " + tmp, errno};
  // The sync comes before the rename, so that the final name does not come to point at contents
  // that have not reached the disk.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                  ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return common::Error{"cannot write " + file.string(), errno};
  }
  return {};
}

// The costs are parameters rather than the constants above, because login must use the ones its
// file was written with. Gives nullopt when scrypt refuses them or runs out of its memory limit.
std::optional<std::string> derive(const std::string& password, const std::string& salt,
                                  std::uint64_t n, std::uint64_t r, std::uint64_t p) {
  unsigned char key[32];
  if (EVP_PBE_scrypt(password.data(), password.size(),
                     reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), n, r, p,
                     64 * 1024 * 1024, key, sizeof key) != 1)
    return std::nullopt;
  return std::string(reinterpret_cast<char*>(key), sizeof key);
}

}  // namespace

common::Result<Settings> loadSettings(const std::filesystem::path& dataDir) {
  Settings s;
  s.mqttUser = build::kMqttUser;
  s.mqttPassword = build::kMqttPassword;
  const auto file = dataDir / "settings.json";
  std::ifstream in(file);
  if (!in) {
    const json j = {{"mqtt_user", s.mqttUser},
                    {"mqtt_password", s.mqttPassword},
                    {"match_shots", s.matchShots},
                    {"series_shots", s.seriesShots},
                    {"login_to_view", s.loginToView}};
    if (auto r = writePrivate(file, j.dump(2) + "\n"); !r) return r.error();
    return s;
  }
  // A missing key keeps the value already in s, so a file with only some of the settings is fine.
  // A value of the wrong type throws, as broken JSON does, and becomes an error.
  try {
    const json j = json::parse(in);
    s.mqttUser = j.value("mqtt_user", s.mqttUser);
    s.mqttPassword = j.value("mqtt_password", s.mqttPassword);
    s.matchShots = j.value("match_shots", s.matchShots);
    s.seriesShots = j.value("series_shots", s.seriesShots);
    s.loginToView = j.value("login_to_view", s.loginToView);
  } catch (const json::exception& e) {
    return common::Error{file.string() + ": " + e.what()};
  }
  if (s.matchShots < 1 || s.matchShots > 1000 || s.seriesShots < 1 || s.seriesShots > 100)
    return common::Error{file.string() + ": match_shots must be 1 to 1000, series_shots 1 to 100"};
  return s;
}

Officer::Officer(std::filesystem::path dataDir) : file_(std::move(dataDir) / "officer.json") {}

bool Officer::hasPassword() const {
  return std::filesystem::exists(file_);
}

common::Result<void> Officer::setPassword(const std::string& password) {
  // Lengths are counted in bytes, so a letter that takes two bytes in UTF-8 counts twice. The
  // upper limit matches the 1024 bytes login looks at, so an accepted password is not cut there.
  if (password.size() < 8) return common::Error{"the password needs at least 8 characters"};
  if (password.size() > 1024) return common::Error{"the password is too long"};
  unsigned char salt[16];
  if (RAND_bytes(salt, sizeof salt) != 1) return common::Error{"no random bytes for a salt"};
  const std::string saltText(reinterpret_cast<char*>(salt), sizeof salt);
  const auto key = derive(password, saltText, kScryptN, kScryptR, kScryptP);
  if (!key) return common::Error{"scrypt failed"};
  const json j = {{"scheme", "scrypt"},
                  {"n", kScryptN},
                  {"r", kScryptR},
                  {"p", kScryptP},
                  {"salt", hex(salt, sizeof salt)},
                  {"hash", hex(reinterpret_cast<const unsigned char*>(key->data()), key->size())}};
  if (auto r = writePrivate(file_, j.dump(2) + "\n"); !r) return r.error();
  // Reached only once the new file is in place; when writing fails, the logins stay.
  std::lock_guard guard(lock_);
  sessions_.clear();  // a new password ends every login
  return {};
}

common::Result<std::string> Officer::login(const std::string& password, const std::string& from) {
  const auto now = Clock::now();
  {
    std::lock_guard guard(lock_);
    auto& [since, count] = failures_[from];
    // The minute runs from the try that opened it and does not slide. With five wrong passwords by
    // second 40, a try at second 50 is refused and one at second 61 starts again from zero.
    // Refused tries are not counted and do not lengthen the wait.
    if (now - since > std::chrono::minutes(1)) {
      since = now;
      count = 0;
    }
    if (count >= kMaxFailures) {
      spdlog::warn("Range: login from {} refused: too many wrong passwords, wait a minute", from);
      return common::Error{"too many wrong passwords; wait a minute", 429};
    }
    // Bounds the map's memory. since and count refer into the map, so nothing may use them after
    // this line.
    if (failures_.size() > 10000) failures_.clear();
  }
  // Reading the file and running scrypt happen without lock_, so session checks on other threads
  // do not wait for them. A missing or unreadable file leaves right false and gets the same answer
  // as a wrong password.
  bool right = false;
  try {
    std::ifstream in(file_);
    if (in) {
      const json j = json::parse(in);
      const auto key = derive(password.substr(0, 1024), unhex(j.at("salt").get<std::string>()),
                              j.at("n").get<std::uint64_t>(), j.at("r").get<std::uint64_t>(),
                              j.at("p").get<std::uint64_t>());
      const std::string want = unhex(j.at("hash").get<std::string>());
      // The sizes are compared first because CRYPTO_memcmp reads want.size() bytes from both
      // sides; its running time does not depend on where they differ.
      right = key && key->size() == want.size() &&
              CRYPTO_memcmp(key->data(), want.data(), want.size()) == 0;
    }
  } catch (const std::exception& e) {
    spdlog::error("Range: {} is unreadable: {}", file_.string(), e.what());
  }
  std::lock_guard guard(lock_);
  if (!right) {
    ++failures_[from].second;
    spdlog::warn("Range: wrong officer password from {}", from);
    return common::Error{"wrong password", 401};
  }
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return common::Error{"no random bytes for a session"};
  const std::string session = hex(raw, sizeof raw);
  // Expired sessions are dropped from the map here, at the next successful login; valid only
  // refuses them.
  for (auto it = sessions_.begin(); it != sessions_.end();)
    it = it->second < now ? sessions_.erase(it) : std::next(it);
  sessions_[session] = now + kSessionLife;
  spdlog::info("Range: the officer logged in from {}", from);
  return session;
}

// Does not prolong the session: it ends twelve hours after its login, however often it is used.
bool Officer::valid(const std::string& session) {
  std::lock_guard guard(lock_);
  const auto it = sessions_.find(session);
  return it != sessions_.end() && it->second > Clock::now();
}

void Officer::logout(const std::string& session) {
  std::lock_guard guard(lock_);
  sessions_.erase(session);
}

}  // namespace brevakt::range
