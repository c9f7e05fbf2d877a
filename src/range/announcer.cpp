/*
 * Sends UDP datagrams that name the MQTT broker, to the listed destinations or, when none are
 * listed, to each interface's broadcast address. start() runs a thread that calls announceOnce()
 * and then sleeps for the period; the destructor sets stopping_ under lock_, wakes that thread and
 * joins it. A round gathers its destinations first and then sends to all of them through one
 * socket. Both warnings share warned_, so an Announcer logs at most one of them in its life.
 */
#include "range/announcer.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "online/messages.h"

namespace brevakt::range {
namespace {

struct Destination {
  sockaddr_in addr{};
  std::string server;  // the broker address named in the datagram sent there
};

}  // namespace

Announcer::Announcer(Options options) : options_(std::move(options)) {}

Announcer::~Announcer() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Announcer::start() {
  // A thread of its own: a period of seconds, sleeping on a condition so that stop is prompt.
  thread_ = std::thread([this] {
    std::unique_lock guard(lock_);
    while (!stopping_) {
      // Released during the round, so that the destructor can set stopping_ while datagrams are
      // being sent.
      guard.unlock();
      announceOnce();
      guard.lock();
      // The predicate is tested before sleeping, so a stop requested during the round ends the
      // loop without waiting out the period.
      wake_.wait_for(guard, options_.period, [&] { return stopping_; });
    }
  });
}

int Announcer::announceOnce() {
  const std::string fallbackServer = options_.server.empty() ? "" : options_.server;
  std::vector<Destination> to;
  for (const auto& t : options_.to) {
    Destination d;
    std::string host = t;
    int port = options_.discoveryPort;
    // An entry ending in ":5000" gives port 5000 and the part before the colon as host; without a
    // colon discoveryPort stays.
    if (const auto c = t.rfind(':'); c != std::string::npos) {
      host = t.substr(0, c);
      port = std::atoi(t.c_str() + c + 1);
    }
    d.addr.sin_family = AF_INET;
    d.addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // Takes numeric IPv4 addresses only: a host name is not looked up, and its entry is skipped.
    if (::inet_pton(AF_INET, host.c_str(), &d.addr.sin_addr) != 1) continue;
    d.server = fallbackServer.empty() ? "tcp://" + host + ":" + std::to_string(options_.mqttPort)
                                      : fallbackServer;
    to.push_back(d);
  }
  if (options_.to.empty()) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
      for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        // ifa_broadaddr holds a broadcast address only when IFF_BROADCAST is set; a point-to-point
        // link has its peer's address in the same place.
        if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_BROADCAST) || !i->ifa_broadaddr)
          continue;
        Destination d;
        std::memcpy(&d.addr, i->ifa_broadaddr, sizeof d.addr);
        d.addr.sin_port = htons(static_cast<std::uint16_t>(options_.discoveryPort));
        char own[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, own,
                    sizeof own);
        d.server = fallbackServer.empty()
                       ? std::string("tcp://") + own + ":" + std::to_string(options_.mqttPort)
                       : fallbackServer;
        to.push_back(d);
      }
      ::freeifaddrs(list);
    }
  }
  if (to.empty()) {
    if (!warned_)
      spdlog::warn("Range: no network with a broadcast address to announce the broker on");
    warned_ = true;
    return 0;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // Without SO_BROADCAST the kernel refuses to send to a broadcast address.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  int sent = 0;
  for (auto& d : to) {
    const std::string payload =
        online::announcementPayload(d.server, options_.user, options_.password);
    if (::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&d.addr),
                 sizeof d.addr) >= 0) {
      // Counts datagrams the kernel accepted, which does not show that a target received them. A
      // failed destination does not end the round.
      ++sent;
    } else if (!warned_) {
      char where[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &d.addr.sin_addr, where, sizeof where);
      spdlog::warn("Range: cannot announce the broker to {}: {}", where, std::strerror(errno));
      warned_ = true;
    }
  }
  ::close(fd);
  return sent;
}

}  // namespace brevakt::range
