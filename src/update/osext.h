#pragma once

#include <string>

#include "common/result.h"

// Where the running program lives, so that an update replaces the right file.
namespace brevakt::update {

// The running executable's path as the kernel reports it ("/proc/self/exe"), with the marker of a
// replaced file (" (deleted)") removed and cleaned lexically; an error when the link could not be
// read.
common::Result<std::string> Executable();

// Executable with every symbolic link of the path resolved.
common::Result<std::string> getExecutableRealPath();

}  // namespace brevakt::update
