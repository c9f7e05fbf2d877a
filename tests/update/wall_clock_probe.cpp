// The program's daily update check on the system's own clocks, for a test that sets the wall
// clock under libfaketime: prints every plan as "planned <trigger> <now>", both wall times in
// seconds since the epoch, until it has run for the seconds given (default 30).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "common/timer_queue.h"
#include "update/updater.h"

int main(int argc, char** argv) {
  using namespace std::chrono;
  using namespace brevakt;
  if (argc < 2) return 2;
  common::TimerQueue timers;
  update::AutoUpdateOptions o;
  o.store = std::make_shared<update::VersionStore>(argv[1]);
  o.baseUrl = "http://127.0.0.1:1/update.tar.gz";  // nobody answers: the check at start fails
  o.version = "2.0.0";
  o.startDelay = nanoseconds(0);
  o.timers = &timers;
  o.wallCheck = milliseconds(100);
  o.out = [](const std::string&) {};
  o.errLog = [](const std::string&) {};
  auto updater = update::autoUpdateVersion(o);
  if (!updater) return 1;
  const auto end = steady_clock::now() + seconds(argc > 2 ? std::atoi(argv[2]) : 30);
  std::optional<common::Clock::TimePoint> last;
  while (steady_clock::now() < end) {
    const auto next = updater->nextCheck();
    if (next && next != last) {
      const auto wall = timers.clock().Wall();
      const auto trigger = wall + duration_cast<system_clock::duration>(*next - timers.Now());
      std::printf("planned %lld %lld\n",
                  static_cast<long long>(round<seconds>(trigger.time_since_epoch()).count()),
                  static_cast<long long>(round<seconds>(wall.time_since_epoch()).count()));
      std::fflush(stdout);
      last = next;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  return 0;
}
