#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>

namespace brevakt::gunlink::udpserver {

// An IPv4 or IPv6 socket address, printable as "ip:port" ("[ip]:port" for IPv6).
class Address {
 public:
  Address() = default;
  Address(const sockaddr* sa, socklen_t len);

  // host: an IP address in text form (no name look-up); port: 0 to 65535.
  static std::optional<Address> FromIp(const std::string& host, int port);

  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t len() const { return len_; }
  bool valid() const { return len_ > 0; }
  int port() const;
  std::string ip() const;
  std::string String() const;

 private:
  sockaddr_storage storage_{};
  socklen_t len_ = 0;
};

}  // namespace brevakt::gunlink::udpserver
