#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Tells the targets on the range network where the broker is: the discovery datagram they listen
// for after their start, sent every period to the broadcast address of each network the range PC
// is on. The datagram names the broker by the range PC's address on that network, or by the given
// address when the broker is elsewhere.
namespace brevakt::range {

class Announcer {
 public:
  struct Options {
    int discoveryPort = 12345;
    std::chrono::milliseconds period = std::chrono::seconds(10);
    // The broker address the targets are given; empty: "tcp://<this PC's address>:<mqttPort>".
    std::string server;
    int mqttPort = 1883;
    std::string user;
    std::string password;
    // Where to send instead of the broadcast addresses of the interfaces ("host" or "host:port").
    std::vector<std::string> to;
  };

  explicit Announcer(Options options);
  ~Announcer();  // stops
  Announcer(const Announcer&) = delete;
  Announcer& operator=(const Announcer&) = delete;

  void start();
  // Sends one round now (also used by start's thread); the number of datagrams sent.
  int announceOnce();

 private:
  Options options_;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool warned_ = false;
};

}  // namespace brevakt::range
