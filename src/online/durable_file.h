#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace brevakt::online {

// Replaces path by content whole (temporary file, sync, rename, sync of the folder), with exactly
// the permissions mode whatever the file-creation mask: a crash leaves the old or the new file.
common::Status writeWhole(const std::filesystem::path& path, std::string_view content, mode_t mode);

}  // namespace brevakt::online
