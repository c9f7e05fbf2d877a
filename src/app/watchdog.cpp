/*
 * Reports over a pipe whether the registered parts still run. Each part sets its own flag from its
 * thread; a periodic beat collects and clears the flags and writes one line with the outcome.
 * Without a descriptor nothing is written and no beat is scheduled.
 */
#include "app/watchdog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace brevakt::app {

Watchdog::Watchdog(int fd, std::chrono::milliseconds beat) : fd_(fd), period_(beat) {}

Watchdog::~Watchdog() {
  beats_.reset();
}

std::function<void()> Watchdog::part(std::string name) {
  Part& p = parts_.emplace_back();
  p.name = std::move(name);
  return [&p] { p.ticked.store(true, std::memory_order_relaxed); };
}

void Watchdog::start(common::TimerQueue& timers) {
  if (fd_ < 0 || beats_) return;
  say("watch\n");
  beats_ = std::make_unique<common::Periodic>(timers, period_, [this] { beat(); });
}

void Watchdog::closedByOperator() {
  say("quit\n");
}

void Watchdog::beat() {
  std::string silent;
  for (Part& p : parts_) {
    // Reading and clearing in one step loses no tick that lands meanwhile: it counts for this beat
    // or the next. With A and B unticked the line becomes "silent A, B".
    if (p.ticked.exchange(false, std::memory_order_relaxed)) continue;
    silent += silent.empty() ? " " : ", ";
    silent += p.name;
  }
  say(silent.empty() ? "alive\n" : "silent" + silent + "\n");
}

void Watchdog::say(std::string_view line) const {
  if (fd_ < 0) return;
  // One write of less than PIPE_BUF bytes to a pipe is whole or not at all; a full pipe (a
  // supervisor that stopped reading) drops the word.
  [[maybe_unused]] const auto n = ::write(fd_, line.data(), line.size());
}

int Watchdog::fdFromEnvironment() {
  const char* value = std::getenv(kWatchdogVariable);
  if (value == nullptr || *value == '\0') return -1;
  char* end = nullptr;
  const long fd = std::strtol(value, &end, 10);
  // Descriptors 0 to 2 are the standard streams; "7x" is refused because end stops at the x.
  if (*end != '\0' || fd < 3 || fd > 65535) return -1;
  struct stat st {};
  if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
  const int flags = ::fcntl(static_cast<int>(fd), F_GETFL);
  ::fcntl(static_cast<int>(fd), F_SETFL, flags | O_NONBLOCK);
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return static_cast<int>(fd);
}

}  // namespace brevakt::app
