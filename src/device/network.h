#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/serial_queue.h"
#include "common/timer_queue.h"
#include "device/lights.h"

// The network script: every network setting of the device is one run of it, and its status
// output is read as key=value pairs. Threads: any thread may call any function; runs are not
// serialised (the screen's lanes and the network watch may run the script at the same time).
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

// The network script's time limits: a run past its limit is killed and counts as failed.
struct NetworkLimits {
  std::chrono::milliseconds run = std::chrono::seconds(60);
  // Joining a Wi-Fi network waits for the access point and an address.
  std::chrono::milliseconds wifiJoin = std::chrono::seconds(120);
};

// Runs the script with args (standard output and error captured together). The captured text
// when it exits with status 0 within timeLimit; fails when it is absent, cannot start, exits
// otherwise or outlives its limit.
common::Result<std::string> runNetworkCommand(const std::filesystem::path& script,
                                              const std::vector<std::string>& args,
                                              std::chrono::milliseconds timeLimit);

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
  explicit Network(std::filesystem::path script = "/usr/bin/netcli.sh", NetworkLimits limits = {});

  StatusMap getEthMap() const;
  StatusMap getWiFiMap() const;
  StatusMap get4GMap() const;
  // The networks in reach, in the script's order, without empty names.
  std::vector<std::string> getWiFiSSIDs() const;
  // Joins a Wi-Fi network. The password goes to the script only, as one argument of its own: it
  // is never written to the log, the standard streams or a file.
  void connectWiFi(const std::string& ssid, const std::string& password) const;
  bool check4GEnabled() const;
  void set4GStatus(bool on) const;

  // The last known 4G state, kept for the 4G tab across visits.
  bool is4GEnabled() const { return is4GEnabled_.load(); }
  void setIs4GEnabled(bool on) { is4GEnabled_.store(on); }

 private:
  StatusMap status(const char* interface) const;
  // The script's output; empty when the run failed (every caller reads a failed run as silence).
  std::string run(const std::vector<std::string>& args) const;

  std::filesystem::path script_;
  NetworkLimits limits_;
  std::atomic<bool> is4GEnabled_{false};
};

struct NetworkWatchOptions {
  std::chrono::milliseconds period = std::chrono::seconds(60);
  // The period while neither Ethernet nor Wi-Fi holds an address.
  std::chrono::milliseconds noAddressPeriod = std::chrono::seconds(30);
};

// True when the map's "IP:" holds an address: at least 8 characters and not "0.0.0.0".
bool holdsAddress(const StatusMap& status);

// The network watch: blinks the strip yellow while neither Ethernet nor
// Wi-Fi holds an address and brings the steady brightness back once one does. The first check
// comes one period after the watch is made, each next one a period after the previous check
// ended (noAddressPeriod while no address is held).
//
// Threads: the timer queue only posts each check to the lane, since a check runs the script and
// waits for it; the yellow cycle blinks on a thread of its own while the signal lasts, because it
// runs the strip tool and waits between its runs. Made and destroyed on one thread; the
// destructor stops the checks and ends the yellow cycle it started, waiting for it.
class NetworkWatch {
 public:
  // timers and lane must outlive the watch; the lane may be shared with other work.
  NetworkWatch(const Network& network, Lights& lights, common::TimerQueue& timers,
               common::SerialQueue& lane, NetworkWatchOptions options = {});
  ~NetworkWatch();
  NetworkWatch(const NetworkWatch&) = delete;
  NetworkWatch& operator=(const NetworkWatch&) = delete;

 private:
  void schedule(std::chrono::milliseconds after);
  void check();  // on the lane

  const Network& network_;
  Lights& lights_;
  common::SerialQueue& lane_;
  const NetworkWatchOptions options_;
  // Touched by checks only, which the lane runs one at a time.
  bool signalling_ = false;
  std::jthread yellow_;

  std::mutex lock_;
  bool stopping_ = false;      // no check schedules the next one any more
  common::TimerScope timers_;  // after all its callbacks touch
};

}  // namespace brevakt::device
