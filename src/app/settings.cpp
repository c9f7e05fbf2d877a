/*
 * Reads settings from environment variables, treating an empty value like an unset one.
 */
#include "app/settings.h"

#include <cmath>
#include <cstdlib>

namespace brevakt::app {

std::chrono::milliseconds secondsFromEnvironment(const char* name,
                                                 std::chrono::milliseconds fallback) {
  const char* value = std::getenv(name);
  if (!value || !*value) return fallback;
  char* end = nullptr;
  // end stops at the first character not taken: "1.5s" leaves "s" and gives the fallback.
  const double seconds = std::strtod(value, &end);
  // strtod takes "inf", "nan" and hexadecimal too; only a plain finite number counts.
  if (*end != '\0' || !std::isfinite(seconds) || seconds < 0 || seconds > 86400) return fallback;
  // Rounded to the nearest millisecond: "1.5" gives 1500, "0.0004" gives 0.
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

std::filesystem::path deviceProgramDirectory() {
  const char* dir = std::getenv("BREVAKT_DEVICE_PROGRAMS");
  return dir && *dir ? std::filesystem::path(dir) : std::filesystem::path("/usr/bin");
}

}  // namespace brevakt::app
