/*
 * Guards one UDP descriptor with a reader-writer lock: sends and address queries share it, closing
 * takes it alone. Each checks fd_ under that lock, where -1 means closed. A send first tries
 * without blocking and polls against a deadline only when the kernel's buffer is full.
 */
#include "gunlink/udpserver/socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>

namespace brevakt::gunlink::udpserver {

std::string errnoText(int err) {
  return std::error_code(err, std::system_category()).message();
}

// Rounding up keeps a wait of 0.4 ms from becoming 0, which would make a polling loop spin.
// Negative waits become 0 because poll takes a negative time-out as endless.
int pollMs(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : ms > 60000 ? 60000 : static_cast<int>(ms);
}

Socket::~Socket() {
  (void)Close();
}

common::Status Socket::SendTo(const Address& dest, std::string_view data,
                              std::chrono::milliseconds wait) const {
  constexpr const char* kFailed = "Write data failed";
  // Room in the kernel's buffer comes in real time: the wait is on the steady clock itself. Read
  // only once the buffer is found full, not for every reply.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Held through the poll below too, so Close waits for a send under way and the descriptor number
  // cannot be reused meanwhile.
  std::shared_lock guard(lock_);
  if (fd_ < 0) return common::FailErrno(kFailed, EBADF);
  for (;;) {
    const ssize_t n =
        ::sendto(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL, dest.sa(), dest.len());
    if (n >= 0) return {};
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return common::FailErrno(kFailed, err);
    const auto now = std::chrono::steady_clock::now();
    if (!deadline) deadline = now + wait;
    const auto left = *deadline - now;
    if (left <= std::chrono::steady_clock::duration::zero()) {
      return common::FailErrno(kFailed, EAGAIN);
    }
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, pollMs(left));
  }
}

common::Status Socket::Close() {
  std::unique_lock guard(lock_);
  if (fd_ < 0) return {};
  const int rc = ::close(fd_);
  const int err = errno;
  // Cleared even when close failed: Linux has released the number by then, and a second close
  // could hit another descriptor.
  fd_ = -1;
  if (rc == 0) return {};
  return common::Fail(errnoText(err), err);
}

Address Socket::LocalAddr() const {
  std::shared_lock guard(lock_);
  if (fd_ < 0) return {};
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return Address(reinterpret_cast<sockaddr*>(&ss), len);
}

}  // namespace brevakt::gunlink::udpserver
