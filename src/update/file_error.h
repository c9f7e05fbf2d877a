#pragma once

#include <filesystem>
#include <string_view>

#include "common/files.h"
#include "common/result.h"

namespace brevakt::update {

// A failed file operation ("open <path>: <reason>") with its errno.
inline common::Error fileFail(std::string_view op, const std::filesystem::path& path, int err) {
  return common::Fail(common::fileError(op, path, err), err);
}

}  // namespace brevakt::update
