#include "online/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace online {
namespace {

int pipeFds[2] = {-1, -1};

// Only async-signal-safe work here.
void onSigint(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(pipeFds[1], &byte, 1);
  errno = saved;
}

}  // namespace

int takeOverSigint() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = onSigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
  });
  return pipeFds[0];
}

bool drainSigint(int fd) {
  bool any = false;
  char buf[16];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) any = true;
  return any;
}

}  // namespace online
