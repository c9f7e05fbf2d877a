/*
 * Keeps one MQTT session going with the broker last taken while a listener thread reads
 * announcements from a UDP socket. The listener only records what it heard under a mutex and
 * notifies; the task in Receive wakes, decides whether to switch, and starts and ends the runs.
 * Each run is a thread blocked in session.online(), which reports its end through the same mutex
 * and condition variable. An old run is joined before the next one starts.
 */
#include "online/receive.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "common/log.h"
#include "online/messages.h"

namespace brevakt::online {
namespace {

// Sleeps for d unless stop is requested first; false when it was.
bool sleepFor(std::stop_token stop, std::chrono::milliseconds d) {
  // Nothing notifies this condition variable: the wait ends by time-out or by the stop token, and
  // the constant predicate makes it ignore spurious wake-ups. The wait itself therefore yields
  // false, and the stop check gives the answer.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock guard(m);
  return !cv.wait_for(guard, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

BrokerSettings defaultBrokerSettings() {
  const Credentials c = defaultCredentials();
  return {"", c.username, c.password};
}

common::Result<int> openDiscoverySocket(int port) {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    const int err = errno;
    ::close(fd);
    // Only a machine without IPv6 goes on to the IPv4 socket; a port in use (EADDRINUSE), for one,
    // is reported at once.
    if (err != EAFNOSUPPORT && err != EADDRNOTAVAIL) return common::FailErrno("bind", err);
  }
  fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::FailErrno("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const auto failed = common::FailErrno("bind");
    ::close(fd);
    return failed;
  }
  return fd;
}

void listenForUDPBroadcast(std::stop_token stop, int fd, const Print& print,
                           const std::function<void(const Announcement&)>& heard) {
  // The poll below has no time-out, so a stop request needs a descriptor of its own to wake it.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Ends a read in progress once the task is asked to end.
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  onStop.emplace(stop, [wake] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake, &one, sizeof one);
  });
  char buf[1024];
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
    // Checked before reading: when wake alone ended the poll, recv on the blocking socket would
    // wait for a datagram that may never come.
    if (stop.stop_requested()) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A failed read counts as an empty payload.
    const std::string_view payload(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    // Two layers: r fails when the payload does not decode, and holds an empty optional when
    // required keys are missing.
    const auto r = decodeAnnouncement(payload);
    if (!r) {
      print("Error unmarshaling JSON data: " + r.error().message);
      continue;
    }
    if (!*r) {
      print("Missing required keys in JSON data");
      continue;
    }
    const Announcement& a = **r;
    // Taken before its lines are printed, so that whoever sees the line sees it.
    heard(a);
    print("Received mqtt_srv: " + a.server);
    print("Received mqtt_user: " + a.user);
    if (a.password) print("Received mqtt_pwd:");
  }
  onStop.reset();  // waits for a callback still writing to wake
  ::close(fd);
  ::close(wake);
}

void listenForUDPBroadcast(std::stop_token stop, int fd, BrokerSettings& settings,
                           const Print& print) {
  listenForUDPBroadcast(stop, fd, print, [&settings](const Announcement& a) {
    settings.mqttServer = a.server;
    settings.mqttUsername = a.user;
    if (a.password) settings.mqttPassword = *a.password;
  });
}

void Receive(std::stop_token stop, Session& session, const std::string& targetID,
             const DiscoveryOptions& options, BrokerSettings settings) {
  if (!sleepFor(stop, options.startDelay)) return;
  if (!validTopicLevel(targetID)) {
    spdlog::error(
        "MQTT: the target ID \"{}\" cannot name a topic (empty, or holding \"/\", \"+\" or "
        "\"#\"): no score report is sent until the ID is changed",
        targetID);
    return;
  }
  session.SetTargetID(targetID);

  // Shared between the listener, the session's runs and this task, which decides.
  std::mutex lock;
  std::condition_variable_any changed;
  BrokerSettings heardLast = settings;  // the password in force carries over
  std::optional<BrokerSettings> announced;
  bool runEnded = false;
  bool endedForGood = false;

  const auto remembered = rememberedBroker(options.brokerFile);
  if (remembered) heardLast = *remembered;

  const auto fd = openDiscoverySocket(options.port);
  options.print("Start UDP listener...");
  std::jthread listener;
  if (fd) {
    listener = std::jthread(
        [fd = *fd, &options, &lock, &changed, &heardLast, &announced](std::stop_token st) {
          listenForUDPBroadcast(st, fd, options.print, [&](const Announcement& a) {
            {
              std::lock_guard guard(lock);
              heardLast.mqttServer = a.server;
              heardLast.mqttUsername = a.user;
              if (a.password) heardLast.mqttPassword = *a.password;
              // Overwrites one not yet taken: if brokers A and B are announced during a probe,
              // only B is looked at next.
              announced = heardLast;
            }
            changed.notify_all();
          });
        });
  } else {
    options.print("Error listening on UDP port: " + fd.error().message);
  }

  BrokerSettings current;
  std::jthread run;
  auto startRun = [&](const BrokerSettings& broker) {
    current = broker;
    {
      std::lock_guard guard(lock);
      // Cleared before the thread exists; clearing it later could wipe out the end of a run that
      // finished quickly.
      runEnded = false;
    }
    run = std::jthread([&, broker] {
      const bool forGood =
          session.online(targetID, broker.mqttServer, broker.mqttUsername, broker.mqttPassword);
      {
        std::lock_guard guard(lock);
        runEnded = true;
        endedForGood = forGood;
      }
      changed.notify_all();
    });
  };
  // Has to come before startRun when a run exists: assigning over a joinable jthread joins it, and
  // online() is given no stop token, so that join would not end by itself.
  auto endRun = [&] {
    if (!run.joinable()) return;
    session.EndConnection();
    run.join();
  };

  if (remembered && !remembered->mqttServer.empty()) {
    options.print("Using the remembered MQTT broker: " + remembered->mqttServer);
    startRun(*remembered);
  }

  // A fixed deadline that announcements do not extend: with the defaults it falls about 140
  // seconds after the task began, 20 of delay plus 120 of window.
  const auto windowEnd = std::chrono::steady_clock::now() + options.window;
  bool windowOver = false;
  for (;;) {
    std::optional<BrokerSettings> next;
    {
      std::unique_lock guard(lock);
      auto due = [&] { return announced.has_value() || (runEnded && endedForGood); };
      if (windowOver)
        changed.wait(guard, stop, due);
      else
        changed.wait_until(guard, stop, windowEnd, due);
      if (stop.stop_requested() || (runEnded && endedForGood)) break;
      next = std::exchange(announced, std::nullopt);
    }
    // Without an announcement the wait can only have reached its deadline; later waits have none.
    if (!windowOver && !next) {
      windowOver = true;
      if (!run.joinable()) options.print("MQTT server is not set!");
      continue;
    }
    // An empty address names no broker to go to.
    if (!next || next->mqttServer.empty()) continue;
    if (run.joinable() && *next == current) continue;
    // A run still trying to connect skips the probe. The probe is made without the lock, so the
    // listener can record newer announcements meanwhile.
    if (run.joinable() && session.Connected()) {
      // A working broker is left only for one that lets the target in.
      if (const auto answer =
              session.Probe(next->mqttServer, next->mqttUsername, next->mqttPassword, stop);
          !answer) {
        if (stop.stop_requested()) break;
        options.print(fmt::format("MQTT broker {} did not let the target in ({}); staying with {}",
                                  next->mqttServer, answer.error().message, current.mqttServer));
        continue;
      }
      options.print("Switching to MQTT broker " + next->mqttServer);
    }
    endRun();
    // Remembered before the new run has connected; a failed write is logged and the run starts all
    // the same.
    if (!options.brokerFile.empty()) {
      if (const auto kept = rememberBroker(options.brokerFile, *next); !kept)
        spdlog::error("MQTT: the broker is not remembered: {}", kept.error().message);
    }
    startRun(*next);
  }
  if (run.joinable()) {
    // Unlike EndConnection's, this request is not cleared by the run, so the session starts no
    // further one.
    session.Interrupt();
    run.join();
  }
  // Requests stop and joins, so the thread is gone before the locals it refers to.
  listener = {};
}

}  // namespace brevakt::online
