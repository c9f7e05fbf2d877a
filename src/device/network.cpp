#include "device/network.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/runner.h"

namespace brevakt::device {
namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

void StatusMap::set(std::string key, std::string value) {
  if (const auto it = index_.find(key); it != index_.end()) {
    entries_[it->second].second = std::move(value);
    return;
  }
  index_.emplace(key, entries_.size());
  entries_.emplace_back(std::move(key), std::move(value));
}

std::string StatusMap::value(std::string_view key) const {
  const auto it = index_.find(std::string(key));
  return it == index_.end() ? std::string() : entries_[it->second].second;
}

bool StatusMap::contains(std::string_view key) const {
  return index_.contains(std::string(key));
}

common::Result<std::string> runNetworkCommand(const std::filesystem::path& script,
                                              const std::vector<std::string>& args,
                                              std::chrono::milliseconds timeLimit) {
  auto r = common::runProgram(script, args, common::Capture::OutputAndError, timeLimit);
  if (r.absent) return common::Fail(script.string() + ": absent");
  if (!r.ok()) return r.status.error();
  return std::move(r.output);
}

StatusMap parseStrToMap(std::string_view text) {
  StatusMap map;
  for (std::string_view piece : split(text, ',')) {
    const auto kv = split(piece, '=');
    if (kv.size() != 2) continue;
    map.set(std::string(trimSpace(kv[0])) + ":", std::string(trimSpace(kv[1])));
  }
  return map;
}

std::vector<std::string> parseWiFiSSIDs(std::string_view text) {
  std::vector<std::string> names;
  for (std::string_view name : split(text, ',')) {
    name = trimSpace(name);
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

bool parse4GEnabled(std::string_view text) {
  while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text == "enabled";
}

Network::Network(std::filesystem::path script, NetworkLimits limits)
    : script_(std::move(script)), limits_(limits) {}

std::string Network::run(const std::vector<std::string>& args) const {
  return runNetworkCommand(script_, args, limits_.run).value_or(std::string());
}

StatusMap Network::status(const char* interface) const {
  const std::string out = run({interface, "status"});
  return parseStrToMap(out.empty() ? kFallbackStatus : std::string_view(out));
}

StatusMap Network::getEthMap() const {
  return status("eth");
}
StatusMap Network::getWiFiMap() const {
  return status("wifi");
}
StatusMap Network::get4GMap() const {
  return status("4g");
}

std::vector<std::string> Network::getWiFiSSIDs() const {
  return parseWiFiSSIDs(run({"wifi", "list"}));
}

void Network::connectWiFi(const std::string& ssid, const std::string& password) const {
  fmt::print(stdout, "Connecting to WiFi SSID: {}\n", ssid);
  std::fflush(stdout);
  // The script's interface takes the password as an argument; it is handed over as one list
  // entry without a shell and nothing of the run (output included) is kept.
  // Its outcome shows in the next status read, as the operator sees it.
  static_cast<void>(runNetworkCommand(script_, {"wifi", "set", ssid, password}, limits_.wifiJoin));
}

bool Network::check4GEnabled() const {
  const std::string out = run({"4g", "isenabled"});
  fmt::print(stdout, "4G status is: {}\n", out);
  std::fflush(stdout);
  return parse4GEnabled(out);
}

void Network::set4GStatus(bool on) const {
  fmt::print(stdout, "To Set 4G status: {}\n", on);
  std::fflush(stdout);
  run({"4g", on ? "open" : "close"});
}

bool holdsAddress(const StatusMap& status) {
  const std::string ip = status.value("IP:");
  // Eight, not seven: the shortest address the watch accepts has two two-digit parts.
  return ip.size() >= 8 && ip != "0.0.0.0";
}

NetworkWatch::NetworkWatch(const Network& network, Lights& lights, common::TimerQueue& timers,
                           common::SerialQueue& lane, NetworkWatchOptions options)
    : network_(network), lights_(lights), lane_(lane), options_(options), timers_(timers) {
  schedule(options_.period);
}

NetworkWatch::~NetworkWatch() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  // Nothing schedules from now on, and a check posted before does nothing.
  timers_.CancelAll();
  lane_.Flush();
  // The cycle we started ends with us, even should a red signal still hold the strip.
  yellow_.request_stop();
}

void NetworkWatch::schedule(std::chrono::milliseconds after) {
  std::lock_guard guard(lock_);
  if (stopping_) return;
  // The script may take its time: the timer queue only hands the check on.
  timers_.Schedule(after, [this] { lane_.Post([this] { check(); }); });
}

void NetworkWatch::check() {
  {
    std::lock_guard guard(lock_);
    if (stopping_) return;
  }
  const bool held = holdsAddress(network_.getEthMap()) || holdsAddress(network_.getWiFiMap());
  if (!held) {
    if (!signalling_) {
      (void)lights_.SaveLight();
      // The previous cycle was told to stop when its signal ended, so this join is short.
      if (yellow_.joinable()) yellow_.join();
      yellow_ =
          std::jthread([&lights = lights_](std::stop_token st) { lights.YellowCycleLight(st); });
      signalling_ = true;
    }
    schedule(options_.noAddressPeriod);
    return;
  }
  if (signalling_) {
    spdlog::debug("To restore light.");
    // Our cycle ends even if a red signal takes the hold again before its next pass.
    yellow_.request_stop();
    lights_.ClearHoldLight();
    lights_.RestoreLight();
    signalling_ = false;
  }
  schedule(options_.period);
}

}  // namespace brevakt::device
