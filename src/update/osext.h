#pragma once

#include <string>

// Where the running program lives, so that an update replaces the right file.
namespace brevakt::update {

// The running executable's path as the kernel reports it ("/proc/self/exe"), with the marker of a
// replaced file (" (deleted)") removed and cleaned lexically. error is set when the link could not
// be read; path is empty then.
struct ExecutablePath {
  std::string path;
  std::string error;
};
ExecutablePath Executable();

// Executable with every symbolic link of the path resolved.
ExecutablePath getExecutableRealPath();

}  // namespace brevakt::update
