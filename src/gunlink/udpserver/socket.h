#pragma once

#include <chrono>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/result.h"
#include "gunlink/udpserver/address.h"

namespace brevakt::gunlink::udpserver {

// The server's socket, shared with the contexts of datagrams still being served; once closed,
// writes through it fail instead of reaching whatever descriptor takes its number.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }  // receive loop only
  // One write to dest. A full send buffer is waited on for room, at most wait: the one place
  // where the receive loop can block (real time, on the kernel). Fails with "Write data failed:
  // <reason>" and the errno as code.
  common::Status SendTo(const Address& dest, std::string_view data,
                        std::chrono::milliseconds wait) const;
  common::Status Close();  // the reason text alone, the errno as code
  Address LocalAddr() const;

 private:
  mutable std::shared_mutex lock_;
  int fd_;
};

// The text of an errno value.
std::string errnoText(int err);

// poll's time-out for a wait of d: whole milliseconds rounded up, from 0 to 60 s.
int pollMs(std::chrono::steady_clock::duration d);

}  // namespace brevakt::gunlink::udpserver
