#include "online/receive.h"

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

#include "online/messages.h"

namespace brevakt::online {
namespace {

// Sleeps for d unless stop is requested first; false when it was.
bool sleepFor(std::stop_token stop, std::chrono::milliseconds d) {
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

void listenForUDPBroadcast(std::stop_token stop, int fd, BrokerSettings& settings,
                           const Print& print) {
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Ends a read in progress once the window is over.
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  onStop.emplace(stop, [wake] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake, &one, sizeof one);
  });
  char buf[1024];
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
    if (stop.stop_requested()) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A failed read counts as an empty payload.
    const std::string_view payload(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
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
    // Each value is stored before its line is printed, so that whoever sees the line sees it.
    settings.mqttServer = a.server;
    print("Received mqtt_srv: " + a.server);
    settings.mqttUsername = a.user;
    print("Received mqtt_user: " + a.user);
    if (a.password) {
      settings.mqttPassword = *a.password;
      print("Received mqtt_pwd:");
    }
  }
  onStop.reset();  // waits for a callback still writing to wake
  ::close(fd);
  ::close(wake);
}

void Receive(std::stop_token stop, Session& session, const std::string& targetID,
             const DiscoveryOptions& options, BrokerSettings settings) {
  if (!sleepFor(stop, options.startDelay)) return;
  const auto fd = openDiscoverySocket(options.port);
  options.print("Start UDP listener...");
  {
    std::jthread listener;
    if (fd) {
      listener = std::jthread([fd = *fd, &settings, &options](std::stop_token st) {
        listenForUDPBroadcast(st, fd, settings, options.print);
      });
    } else {
      options.print("Error listening on UDP port: " + fd.error().message);
    }
    if (!sleepFor(stop, options.window))
      return;  // the listener is stopped and joined on the way out
  }
  options.print("Closing UDP listener..., start MQTT receive...");
  if (settings.mqttServer.empty()) {
    options.print("MQTT server is not set!");
    return;
  }
  std::stop_callback endSession(stop, [&session] { session.Interrupt(); });
  session.online(targetID, settings.mqttServer, settings.mqttUsername, settings.mqttPassword);
}

}  // namespace brevakt::online
