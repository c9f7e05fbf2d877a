#pragma once

#include <chrono>

#include "cache/cache.h"
#include "detect/calibration.h"
#include "detect/result_point.h"
#include "shottings/values.h"

namespace brevakt {

// The process-wide objects, created once by the entry and alive until the process ends: tasks that
// are never joined keep using them while the process exits.
struct Process {
  Calibration calibration;
  shottings::Values shared;
  // Results of scored shots, kept 3 s against repeated shot events; cleaned once a day.
  cache::Cache<resultPoint> shotCache{std::chrono::nanoseconds(0), std::chrono::hours(24)};
};

}  // namespace brevakt
