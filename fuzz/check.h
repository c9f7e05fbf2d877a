#pragma once

#include <cstdlib>

// A broken invariant ends the run, so that libFuzzer keeps the input that broke it.
inline void check(bool ok) {
  if (!ok) std::abort();
}
