/*
 * Gives the socket tests both ends of a loopback conversation: a plain UDP socket that plays the
 * gun and a server running in its own thread. Both use ports chosen by the kernel, so tests can
 * run side by side without clashing. A test registers its handlers, starts the server, sends to
 * the port that start returned and then polls the socket for the reply.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gunlink/udpserver/server.h"

namespace brevakt::gunlink {

// A UDP socket on 127.0.0.1 standing in for a gun.
class Peer {
 public:
  Peer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which asks the kernel to pick a free one at bind.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  ~Peer() { ::close(fd_); }
  // A copy would share the descriptor, and both destructors would close it.
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int port() const {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }

  void sendTo(int port, const std::string& bytes) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }

  // The next datagram and its source, or nothing within timeout.
  std::optional<std::pair<std::string, int>> receive(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    pollfd p{fd_, POLLIN, 0};
    // Poll returns 0 on timeout and a negative value on error, and both count as nothing received.
    // A timeout of 0 ms only looks at what has already arrived.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    // Larger than any UDP payload, so a datagram is never cut short.
    char buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    const auto n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    return std::make_pair(std::string(buf, static_cast<size_t>(n)), int(ntohs(from.sin_port)));
  }

 private:
  int fd_ = -1;
};

// A server on 127.0.0.1 with a kernel-chosen port, running in its own thread.
class RunningServer {
 public:
  explicit RunningServer(udpserver::Options options = {})
      : server(udpserver::NewServer("127.0.0.1", "0", std::move(options))) {}
  ~RunningServer() {
    // Stop has to come before the join, because the thread ends only when Start returns.
    server->Stop("test over");
    if (thread_.joinable()) thread_.join();
  }
  int start() {
    thread_ = std::thread([this] { server->Start(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The chosen port is known only once the server is up, so this waits for Running before
    // reading the address.
    while (!server->Running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return server->LocalAddr().port();
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::unique_ptr<gunlink::udpserver::Server> server;

 private:
  std::thread thread_;
};

inline std::string bytes(std::initializer_list<int> values) {
  std::string s;
  // The cast keeps the bit pattern of values above 0x7F, which lets tests write wire bytes as
  // plain hex.
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

}  // namespace brevakt::gunlink
