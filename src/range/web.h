#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "range/hub.h"
#include "range/range.h"
#include "range/settings.h"
#include "range/store.h"

namespace httplib {
class Server;
}

// The range's pages over HTTP: the web files (Lanes, Lane, Results), their JSON, the live events,
// the CSV export and the officer's actions. Looking needs no login unless the settings ask for it;
// every change needs the officer's session.
namespace brevakt::range {

class WebServer {
 public:
  struct Options {
    std::string address = "0.0.0.0";
    int port = 8080;
    std::filesystem::path webDir;
    Settings settings;
    // Between keep-alive comments on an idle event stream.
    std::chrono::milliseconds idlePing = std::chrono::seconds(15);
  };

  WebServer(Options options, Range& range, Store& store, Hub& hub, Officer& officer);
  ~WebServer();  // stops
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds and serves on a thread of its own; the bound port (useful with port 0).
  common::Result<int> start();
  void stop();

 private:
  void routes();

  Options options_;
  Range& range_;
  Store& store_;
  Hub& hub_;
  Officer& officer_;
  std::unique_ptr<httplib::Server> server_;
  std::atomic<bool> eventsFull_{false};  // live pages refused since the last one admitted
  std::thread thread_;
};

// "2026-12-18T14:03:07+0100": a Unix time in the range PC's time zone.
std::string localTime(std::int64_t t);
// The CSV export: a header line, then one line per shot; text cells quoted, and cells that a
// spreadsheet would take for a formula begin with an apostrophe.
std::string shotsCsv(const std::vector<ShotRow>& shots);

}  // namespace brevakt::range
