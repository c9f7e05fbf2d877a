#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace brevakt::common {

// True when path exists and is not a directory; any failure of the status query counts as absent.
bool FileExists(const std::filesystem::path& path);

// Replaces the file at path by content so that a crash or power cut leaves either the old or the
// new file, never a truncated one: writes a temporary file beside it, syncs it and renames it over
// the old one. A new file gets permissions 0666 less the file-creation mask, or exactly mode
// whatever the mask (a file that holds a secret). Fails with "<op> <path>: <reason>" and the
// errno; "open <path>: ..." names the file asked for and means that nothing could be written
// beside it (the folder is missing or not writable).
Status writeFileAtomically(const std::filesystem::path& path, std::string_view content,
                           std::optional<mode_t> mode = std::nullopt);

// "open <path>: <reason>" for the current errno, the way the system reports file errors.
std::string fileError(std::string_view op, const std::filesystem::path& path, int err);

// The failure of a file operation: fileError's text with the errno as its code.
inline Error FileFail(std::string_view op, const std::filesystem::path& path, int err) {
  return Fail(fileError(op, path, err), err);
}

}  // namespace brevakt::common
