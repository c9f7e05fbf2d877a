/*
 * Keeps a socket address in the form the socket calls take and converts it to and from text. The
 * address family in storage_ selects the IPv4 or IPv6 layout for each reader, and a length of 0
 * marks an address that was never filled.
 */
#include "gunlink/udpserver/address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace brevakt::gunlink::udpserver {

Address::Address(const sockaddr* sa, socklen_t len) {
  // Null, empty or oversized input leaves the address invalid instead of overrunning storage_.
  if (sa && len > 0 && static_cast<std::size_t>(len) <= sizeof(storage_)) {
    std::memcpy(&storage_, sa, len);
    len_ = len;
  }
}

std::optional<Address> Address::FromIp(const std::string& host, int port) {
  if (port < 0 || port > 65535) return std::nullopt;
  sockaddr_in v4{};
  // Gives 1 only for a complete IPv4 address, so "::1" goes on to the IPv6 attempt and a host name
  // fails both.
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    // Stored in network byte order; port() turns it back.
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    return Address(reinterpret_cast<const sockaddr*>(&v4), sizeof(v4));
  }
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    return Address(reinterpret_cast<const sockaddr*>(&v6), sizeof(v6));
  }
  return std::nullopt;
}

int Address::port() const {
  if (storage_.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  }
  if (storage_.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  }
  return 0;
}

std::string Address::ip() const {
  // Zeroed, so an address of neither family gives an empty string.
  char buf[INET6_ADDRSTRLEN] = {};
  if (storage_.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, buf,
                sizeof(buf));
  } else if (storage_.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, buf,
                sizeof(buf));
  }
  return buf;
}

std::string Address::String() const {
  if (!valid()) return "<nil>";
  // Built for every datagram's log lines, so kept cheap: one buffer, no temporaries.
  char buf[INET6_ADDRSTRLEN + 8] = {};
  // n is the length written so far. The 8 extra bytes hold two brackets, a colon and five port
  // digits.
  std::size_t n = 0;
  if (storage_.ss_family == AF_INET) {
    // inet_ntop's dotted quad goes through sprintf; this is the same text.
    const auto* b = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr);
    for (int i = 0; i < 4; ++i) {
      if (i > 0) buf[n++] = '.';
      n = static_cast<std::size_t>(std::to_chars(buf + n, buf + sizeof(buf), b[i]).ptr - buf);
    }
  } else if (storage_.ss_family == AF_INET6) {
    buf[0] = '[';
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, buf + 1,
                INET6_ADDRSTRLEN);
    // inet_ntop does not report a length, so it is measured: "[::1" gives 4, and port 80 completes
    // "[::1]:80".
    n = std::strlen(buf);
    buf[n++] = ']';
  }
  buf[n++] = ':';
  n = static_cast<std::size_t>(std::to_chars(buf + n, buf + sizeof(buf), port()).ptr - buf);
  return std::string(buf, n);
}

}  // namespace brevakt::gunlink::udpserver
