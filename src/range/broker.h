#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "common/result.h"

// The embedded broker: mosquitto as a child process, listening on every address at the given port,
// admitting only the targets' user, keeping its sessions and queued messages on disk in the data
// directory, so that a restart of the broker or of the range program loses nothing. The child
// ends with the range program, even when that is killed.
namespace brevakt::range {

class EmbeddedBroker {
 public:
  struct Options {
    std::filesystem::path directory;  // its configuration, password file and persistence
    int port = 1883;
    std::string user;
    std::string password;
    std::filesystem::path program = "/usr/sbin/mosquitto";
    std::filesystem::path passwdTool = "/usr/bin/mosquitto_passwd";
    // Listen on loopback only (tests); the range network otherwise.
    bool loopbackOnly = false;
  };

  explicit EmbeddedBroker(Options options);
  ~EmbeddedBroker();  // ends the broker (it writes its sessions to disk first)
  EmbeddedBroker(const EmbeddedBroker&) = delete;
  EmbeddedBroker& operator=(const EmbeddedBroker&) = delete;

  // Writes the configuration and the hashed password file, starts the broker and waits until it
  // accepts connections; a broker that ends unasked is started again.
  common::Result<void> start();

 private:
  void supervise();
  pid_t spawn();

  Options options_;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable changed_;
  pid_t pid_ = -1;
  bool stopping_ = false;
  bool startFailed_ = false;
};

}  // namespace brevakt::range
