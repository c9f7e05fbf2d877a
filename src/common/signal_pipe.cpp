/*
 * Each signal number gets one pipe, made at the first request and shared by later ones: the
 * handler writes a byte to it and a reader drains it.
 */
#include "common/signal_pipe.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace brevakt::common {
namespace {

std::mutex installLock;
int readEnds[NSIG];
int writeEnds[NSIG];
bool installed[NSIG];

// Only async-signal-safe work here.
void onSignal(int sig) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(writeEnds[sig], &byte, 1);
  errno = saved;
}

}  // namespace

int signalPipe(int sig) {
  if (sig <= 0 || sig >= NSIG) return -1;
  std::lock_guard guard(installLock);
  if (installed[sig]) return readEnds[sig];
  int fds[2];
  // Non-blocking at both ends: a full pipe must not hang the handler, and draining must stop at an
  // empty one.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  readEnds[sig] = fds[0];
  // Stored before sigaction, because the handler looks it up.
  writeEnds[sig] = fds[1];
  installed[sig] = true;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(sig, &sa, nullptr);
  return fds[0];
}

bool drainSignalPipe(int fd) {
  bool any = false;
  char buf[16];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) any = true;
  return any;
}

}  // namespace brevakt::common
