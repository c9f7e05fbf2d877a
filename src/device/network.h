#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "device/lights.h"

// The network script: every network setting of the device is one run of it, and its status
// output is read as key=value pairs. Threads: any thread may call any function; runs are not
// serialised (the screen's thread and the network watch may run the script at the same time).
namespace brevakt::device {

// A string map that keeps its keys in the order they first came.
class StatusMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  // A new key goes to the end; a known key takes the new value and keeps its place.
  void set(std::string key, std::string value);
  // The value under key, empty when there is none.
  std::string value(std::string_view key) const;
  bool contains(std::string_view key) const;

  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool operator==(const StatusMap& other) const { return entries_ == other.entries_; }

 private:
  std::vector<Entry> entries_;
  // Place of each key in entries_, so that long output with many keys stays linear.
  std::unordered_map<std::string, std::size_t> index_;
};

// Runs the script with args (standard output and error captured together). The captured text
// when it exits with status 0; empty when it is absent, cannot start or exits otherwise.
std::string runNetworkCommand(const std::filesystem::path& script,
                              const std::vector<std::string>& args);

// key=value,key=value,... into a map; each key gets a trailing ":", blanks around keys and values
// do not count, pieces that are not exactly one key and one value are skipped.
StatusMap parseStrToMap(std::string_view text);

// The network names of "wifi list" output: comma-separated, in order, blanks around each name
// dropped, empty names skipped.
std::vector<std::string> parseWiFiSSIDs(std::string_view text);

// Whether "4g isenabled" output is the exact word "enabled"; only "\n" around it is ignored.
bool parse4GEnabled(std::string_view text);

// Used when the script says nothing.
inline constexpr std::string_view kFallbackStatus = "ip=0.0.0.0,mac=00:00:00:00:00:00";

class Network {
 public:
  explicit Network(std::filesystem::path script = "/usr/bin/netcli.sh");

  StatusMap getEthMap() const;
  StatusMap getWiFiMap() const;
  StatusMap get4GMap() const;
  // The networks in reach, in the script's order, without empty names.
  std::vector<std::string> getWiFiSSIDs() const;
  // Joins a Wi-Fi network. The password goes to the script only, as one argument of its own: it
  // is never written to the log, the standard streams or a file.
  void connectWiFi(const std::string& ssid, const std::string& password) const;
  bool check4Genabled() const;
  void set4gStatus(bool on) const;

  // The last known 4G state, kept for the 4G tab across visits.
  bool is4GEnabled() const { return is4GEnabled_.load(); }
  void setIs4GEnabled(bool on) { is4GEnabled_.store(on); }

 private:
  StatusMap status(const char* interface) const;

  std::filesystem::path script_;
  std::atomic<bool> is4GEnabled_{false};
};

struct NetworkWatchOptions {
  std::chrono::milliseconds period = std::chrono::seconds(60);
  // The period while neither Ethernet nor Wi-Fi holds an address.
  std::chrono::milliseconds noAddressPeriod = std::chrono::seconds(30);
};

// True when the map's "IP:" holds an address: at least 8 characters and not "0.0.0.0".
bool holdsAddress(const StatusMap& status);

// The network watch: blinks the strip yellow while neither Ethernet nor Wi-Fi holds an address and
// brings the steady brightness back once one does. Runs in its own task until stop is requested
// (the process never requests it); the yellow cycle it started ends with it.
void CheckNetworkAndFlashLight(std::stop_token stop, const Network& network, Lights& lights,
                               NetworkWatchOptions options = {});

}  // namespace brevakt::device
