#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>
#include <vector>

#include "update/source.h"

// Making update packages in the tar form, for the release tool and for tests.
namespace brevakt::update {

struct PackEntry {
  enum class Kind { File, Directory, Symlink, Hardlink, Fifo, CharDevice };
  std::string name;  // relative to the version's directory
  std::string data;  // a file's content; a link's target
  mode_t mode = 0644;
  std::time_t mtime = 0;
  bool directory = false;
  // Anything but a file or a directory, for tests of packages that a target must refuse.
  Kind kind = Kind::File;
};

// A gzip-compressed tar archive (POSIX format) of the entries, in their order.
common::Result<std::string> makeTarGz(const std::vector<PackEntry>& entries);

}  // namespace brevakt::update
