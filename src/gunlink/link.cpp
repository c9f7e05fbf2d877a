/*
 * Builds one link's state around a single timer queue, overriding any queue set in the nested
 * options; timers is initialized before the results and guns that use it.
 */
#include "gunlink/link.h"

namespace brevakt::gunlink {

namespace {

Link::Options onQueue(Link::Options o, common::TimerQueue& timers) {
  o.results.timers = &timers;
  o.guns.timers = &timers;
  return o;
}

}  // namespace

Link::Link(Options o)
    : options(o),
      ownTimers_(o.timers ? nullptr : std::make_unique<common::TimerQueue>()),
      timers(o.timers ? *o.timers : *ownTimers_),
      results(onQueue(o, timers).results),
      shots(o.shotCapacity),
      guns(mode, onQueue(o, timers).guns) {}

}  // namespace brevakt::gunlink
