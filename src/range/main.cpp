// brevakt-range: the program on the range PC. It runs (or uses) the broker, announces it to the
// targets, answers and stores what they report, and serves the range's pages.

#include <brevakt/build_settings.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "range/announcer.h"
#include "range/broker.h"
#include "range/hub.h"
#include "range/mqtt_link.h"
#include "range/range.h"
#include "range/settings.h"
#include "range/store.h"
#include "range/web.h"

namespace {

namespace fs = std::filesystem;
using namespace brevakt;

// Also printed for --help, so it goes to stderr in each case; the caller picks the exit code, 0
// for help and 2 for bad arguments.
void usage() {
  std::fprintf(
      stderr,
      "usage: brevakt-range --data DIR [--http ADDR:PORT] [--mqtt-port N | --broker URL]\n"
      "                     [--announce-to HOST[:PORT]]... [--announce-server URL] "
      "[--no-announce]\n"
      "                     [--web DIR]\n"
      "       brevakt-range --data DIR --set-password   (reads the new password from stdin)\n"
      "\n"
      "Runs the range view: with no --broker it starts mosquitto itself on port N (1883), with\n"
      "the targets' login from DIR/settings.json; announces the broker on UDP port 12345 to the\n"
      "broadcast address of each network every 10 s (or to the --announce-to addresses), stores\n"
      "every report in DIR/range.db and serves the pages on ADDR:PORT (0.0.0.0:8080).\n");
}

// Finds the pages when --web is not given. A range-web directory beside the running executable
// wins if it holds an index.html; if the /proc link cannot be read or there is no such page, the
// installed path is returned without a check.
fs::path defaultWebDir() {
  std::error_code ec;
  const fs::path beside = fs::read_symlink("/proc/self/exe", ec).parent_path() / "range-web";
  if (!ec && fs::exists(beside / "index.html")) return beside;
  return "/usr/share/brevakt-range/web";
}

}  // namespace

int main(int argc, char** argv) {
  fs::path data = "/var/lib/brevakt-range";
  std::string http = "0.0.0.0:8080", brokerUrl, announceServer;
  int mqttPort = 1883;
  bool setPassword = false, loopback = false, announce = true;
  std::vector<std::string> announceTo;
  fs::path webDir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the argument after the current option and moves i past it, so the loop does not read
    // it as an option. An option at the very end of the line has no value and ends the program
    // with 2.
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--data") {
      data = value();
    } else if (a == "--http") {
      http = value();
    } else if (a == "--mqtt-port") {
      mqttPort = std::atoi(value().c_str());
    } else if (a == "--broker") {
      brokerUrl = value();
    } else if (a == "--announce-to") {
      announceTo.push_back(value());
    } else if (a == "--no-announce") {
      announce = false;  // something else announces the broker (the demo range)
    } else if (a == "--announce-server") {
      announceServer = value();
    } else if (a == "--web") {
      webDir = value();
    } else if (a == "--loopback-broker") {
      loopback = true;  // tests: the embedded broker listens on 127.0.0.1 only
    } else if (a == "--set-password") {
      setPassword = true;
    } else if (a == "-h" || a == "--help") {
      usage();
      return 0;
    } else {
      std::fprintf(stderr, "brevakt-range: unknown argument %s\n", a.c_str());
      usage();
      return 2;
    }
  }
  // The last colon splits address from port, so colons inside the address survive. "8080" without
  // a colon leaves httpPort at -1 and is refused; port 0 passes, which is why the port printed
  // later comes from web.start().
  const auto colon = http.rfind(':');
  const int httpPort = colon == std::string::npos ? -1 : std::atoi(http.c_str() + colon + 1);
  // atoi turns text that is no number into 0, which the lower bound on mqttPort catches.
  if (colon == std::string::npos || httpPort < 0 || httpPort > 65535 || mqttPort <= 0 ||
      mqttPort > 65535) {
    usage();
    return 2;
  }
  std::string httpAddress = http.substr(0, colon);
  // ":8080" leaves an empty address and means every interface.
  if (httpAddress.empty()) httpAddress = "0.0.0.0";

  std::error_code ec;
  fs::create_directories(data, ec);
  if (ec) {
    std::fprintf(stderr, "brevakt-range: cannot create %s: %s\n", data.c_str(),
                 ec.message().c_str());
    return 1;
  }
  range::Officer officer(data);

  // Setting the password needs only the data directory: it ends here, before the log, the database
  // and the broker are touched.
  if (setPassword) {
    std::string password;
    std::getline(std::cin, password);
    // getline removes the newline only; input with CRLF line ends would otherwise leave a carriage
    // return in the password.
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (auto r = officer.setPassword(password); !r) {
      std::fprintf(stderr, "brevakt-range: %s\n", r.error().message.c_str());
      return 1;
    }
    std::printf("The range officer's password is set.\n");
    return 0;
  }

  common::useStdoutLogger();
  // Not fatal: the range goes on without the file, and the reason is logged.
  if (auto r = common::makeLog({data / "log", "brevakt-range.log"}); !r) {
    spdlog::error("Range: no log file: {}", r.error().message);
  }
  // Signals are taken by the main thread's wait below, not by whichever thread they hit.
  sigset_t signals;
  // New threads inherit the signal mask of the thread that starts them, so this block must come
  // before the link, the announcer and the web server start. sigtimedwait() below also needs the
  // signals blocked, or their default action would end the process without the orderly stop.
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  const auto settings = range::loadSettings(data);
  if (!settings) {
    spdlog::error("Range: {}", settings.error().message);
    common::flushLog();
    return 1;
  }
  auto store = range::Store::open(data / "range.db");
  if (!store) {
    spdlog::error("Range: {}", store.error().message);
    common::flushLog();
    return 1;
  }
  spdlog::info("Range: brevakt-range {} with data in {}", build::kVersion, data.string());

  std::unique_ptr<range::EmbeddedBroker> embedded;
  // With no --broker, the link dials the embedded broker over loopback on the same port that it is
  // told to listen on.
  range::BrokerAddress broker{"127.0.0.1", mqttPort};
  if (brokerUrl.empty()) {
    embedded = std::make_unique<range::EmbeddedBroker>(range::EmbeddedBroker::Options{
        data / "broker", mqttPort, settings->mqttUser, settings->mqttPassword,
        "/usr/sbin/mosquitto", "/usr/bin/mosquitto_passwd", loopback});
    if (auto r = embedded->start(); !r) {
      spdlog::error("Range: {}", r.error().message);
      common::flushLog();
      return 1;
    }
  } else {
    // A bad --broker address ends with 2 like other bad arguments, while failures at run time end
    // with 1.
    auto parsed = range::parseBrokerUrl(brokerUrl);
    if (!parsed) {
      spdlog::error("Range: {}", parsed.error().message);
      common::flushLog();
      return 2;
    }
    broker = *parsed;
    // A broker on this PC is announced under the PC's address on each network; another one
    // under the address given.
    const bool local =
        broker.host == "localhost" || broker.host == "::1" || broker.host.rfind("127.", 0) == 0;
    if (announceServer.empty() && !local) announceServer = brokerUrl;
  }

  range::Hub hub;
  std::unique_ptr<range::MqttLink> link;
  // Range and link need each other, so the lambda holds a reference to the pointer, which is still
  // null here. That works because Range's constructor does not publish, and messages arrive only
  // after link->start().
  range::Range range(**store, hub, [&link](const std::string& topic, const std::string& payload) {
    link->publish(topic, payload);
  });
  // The client id has to stay the same from run to run: the broker keeps the session, with the
  // reports missed meanwhile, under it. The "+" in each filter matches the one topic level that
  // holds the target's id.
  link = std::make_unique<range::MqttLink>(
      range::MqttLink::Options{broker,
                               "brevakt-range",
                               settings->mqttUser,
                               settings->mqttPassword,
                               std::chrono::seconds(30),
                               std::chrono::milliseconds(1000),
                               {"shoot/target/register/+", "shoot/target/heartbeat/+",
                                "shoot/score/+", "shoot/target/status/+"}},
      [&range](const std::string& topic, const std::string& payload) {
        return range.onMessage(topic, payload);
      });
  // The broker need not accept connections yet, as the link keeps trying.
  link->start();

  range::Announcer announcer(
      range::Announcer::Options{12345, std::chrono::seconds(10), announceServer, broker.port,
                                settings->mqttUser, settings->mqttPassword, announceTo});
  if (announce) announcer.start();

  // Started last, when the range, the store and the hub it serves from are all in place.
  range::WebServer web(
      range::WebServer::Options{httpAddress, httpPort, webDir.empty() ? defaultWebDir() : webDir,
                                *settings, std::chrono::seconds(15)},
      range, **store, hub, officer);
  const auto port = web.start();
  if (!port) {
    spdlog::error("Range: {}", port.error().message);
    common::flushLog();
    return 1;
  }
  const std::string shownAddress = httpAddress == "0.0.0.0" ? "localhost" : httpAddress;
  spdlog::info("Range: range view at http://{}:{}/", shownAddress, *port);
  std::printf("Range view: http://%s:%d/\n", shownAddress.c_str(), *port);
  std::fflush(stdout);
  if (!officer.hasPassword()) {
    spdlog::warn(
        "Range: no range officer password yet; the pages only show until one is set with "
        "brevakt-range --data {} --set-password",
        data.string());
  }

  for (;;) {
    // sigtimedwait() returns -1 when five seconds pass without a signal, and then the sweep runs.
    // A silent target is therefore shown offline up to about five seconds after its limit.
    timespec period{5, 0};
    const int sig = sigtimedwait(&signals, nullptr, &period);
    if (sig == SIGINT || sig == SIGTERM) break;
    range.sweep();
  }
  spdlog::info("Range: stopping");
  web.stop();
  // Joins the link's thread, so the handler no longer runs in range when main's objects are
  // destroyed. It comes before the embedded broker goes, so that the link can still say goodbye
  // instead of logging a lost connection.
  link->stop();
  embedded.reset();
  common::flushLog();
  return 0;
}
