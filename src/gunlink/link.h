#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "gunlink/guns/guns.h"
#include "gunlink/mode.h"
#include "gunlink/result_map.h"
#include "gunlink/shot_events.h"
#include "gunlink/target_id.h"

namespace brevakt::gunlink {

// What message processing works on: references to the state of one gun link, plus its waits.
struct Context {
  Mode& mode;
  gunlink::TargetId& id;
  gunlink::ResultMap& results;
  gunlink::ShotEvents& shots;
  guns::GunMap& guns;
  std::chrono::steady_clock::duration resultWait = std::chrono::seconds(1);
  std::chrono::steady_clock::duration onlineWindow = std::chrono::seconds(40);
};

// The state of one gun link: running mode, target identity, pending results, shot events and gun
// registry, whose deadlines, clean-up, windows and keepalive checks share one timer queue (the
// one given, else the link's own). The process owns one and hands it to whoever serves guns or
// scores shots; tests build their own.
class Link {
 public:
  struct Options {
    gunlink::ResultMap::Options results;
    std::size_t shotCapacity = 10000;
    guns::Options guns;
    std::chrono::steady_clock::duration resultWait = std::chrono::seconds(1);
    common::TimerQueue* timers = nullptr;
  };

  Link() : Link(Options{}) {}
  explicit Link(Options options);
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  Context context() {
    return Context{mode, id, results, shots, guns, options.resultWait, options.guns.window};
  }

  const Options options;

 private:
  std::unique_ptr<common::TimerQueue> ownTimers_;

 public:
  common::TimerQueue& timers;
  Mode mode;
  gunlink::TargetId id;
  gunlink::ResultMap results;
  gunlink::ShotEvents shots;
  guns::GunMap guns;
};

}  // namespace brevakt::gunlink
