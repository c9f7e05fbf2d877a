#pragma once

#include <signal.h>
#include <spawn.h>

namespace brevakt::common {

// Makes attr start a child clean, whatever the spawning thread blocks or ignores: no signal
// blocked, every signal at its default action. extraFlags are set as well (a process group, ...).
// Returns 0 or an errno value.
inline int cleanSignals(posix_spawnattr_t& attr, short extraFlags = 0) {
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  if (int e = posix_spawnattr_setsigmask(&attr, &none)) return e;
  if (int e = posix_spawnattr_setsigdefault(&attr, &all)) return e;
  return posix_spawnattr_setflags(
      &attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags));
}

}  // namespace brevakt::common
