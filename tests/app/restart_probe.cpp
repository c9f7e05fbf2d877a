// A stand-in for the program in the restart test: takes the single-instance lock the way the
// program does, writes one line about itself, and the first copy restarts itself.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "app/instance_lock.h"
#include "app/restart.h"
#include "app/watchdog.h"

namespace {

// Descriptors other than the standard streams, not counting the one that lists them.
int extraDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    const int fd = std::atoi(e->d_name);
    if (e->d_name[0] != '.' && fd > 2 && fd != ::dirfd(d)) ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brevakt::app;
  const bool restarted = std::getenv(kRestartVariable) != nullptr;
  const int inherited = extraDescriptors();
  // The old copy waits for this before it ends, so that the copy really finds it still running.
  if (restarted) std::ofstream("copy.started") << ::getpid() << std::endl;
  awaitReplacedProcess();
  InstanceLock lock;
  std::ofstream log("probe.log", std::ios::app);
  if (lock.acquire(".lock").value_or(InstanceLock::State::Held) != InstanceLock::State::Acquired) {
    log << "held" << std::endl;
    return 3;
  }
  std::ifstream in("probe.log");
  const auto lines = std::count(std::istreambuf_iterator<char>(in), {}, '\n');
  log << "pid=" << ::getpid() << " restarted=" << restarted << " fds=" << inherited
      << " arg=" << (argc > 1 ? argv[1] : "") << std::endl;
  if (lines > 0) {
    // The end of the test's run, as the operator's close: a supervisor leaves it there.
    if (const int fd = Watchdog::fdFromEnvironment(); fd >= 0) {
      [[maybe_unused]] const auto n = ::write(fd, "quit\n", 5);
    }
    return 0;
  }

  // A descriptor the copy must not inherit; and this copy ends only once the new one runs, so
  // that the new one meets the lock still held and has to wait for this process to go.
  [[maybe_unused]] const int leak = ::open("/dev/null", O_RDONLY);
  const auto copyStarted = [] {
    for (int i = 0; i < 4000 && !std::filesystem::exists("copy.started"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  const brevakt::common::Status status = restart({.args = {argv, argv + argc},
                                                  .monitor = "/nonexistent/monitor",
                                                  .systemctl = "/nonexistent/systemctl",
                                                  .pause = std::chrono::milliseconds(10),
                                                  .beforeExit = copyStarted},
                                                 "");
  log << "restart failed: " << (status ? "" : status.error().message) << std::endl;
  return 1;
}
