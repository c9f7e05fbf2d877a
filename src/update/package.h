#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>
#include <vector>

#include "update/source.h"

// Making update packages in the tar form, for the release tool and for tests.
namespace brevakt::update {

struct PackEntry {
  std::string name;  // relative to the program's directory
  std::string data;
  mode_t mode = 0644;
  std::time_t mtime = 0;
  bool directory = false;
};

// A gzip-compressed tar archive (POSIX format) of the entries, in their order.
Result<std::string> makeTarGz(const std::vector<PackEntry>& entries);

}  // namespace brevakt::update
