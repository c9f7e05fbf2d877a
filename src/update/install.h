#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

// Unpacking an update package into a new version's directory. Nothing outside that directory is
// touched, and a package that holds anything but plain files and folders is refused whole.
namespace brevakt::update {

// Called before each file operation of an unpacking, with its name ("create", "write", ...) and
// path. Returns 0 to go on, or an errno value that the operation then fails with. Tests inject
// failures through it, and the fault test ends the process there.
using StepHook = std::function<int(std::string_view operation, const std::filesystem::path& path)>;

struct UnpackLimits {
  std::uint64_t maxBytes = std::uint64_t{1} << 30;  // all files together, as unpacked
  std::size_t maxEntries = 20000;
};

// The path inside the version directory that a tar entry's name stands for; empty for the
// directory itself. A leading "/" counts from the directory. An error for a name that leads
// outside it ("..") or holds a control character.
common::Result<std::filesystem::path> entryPath(const std::string& name);

// Unpacks the gzip-compressed tar archive into staged, an empty directory. Every entry is
// checked before anything is written: only regular files and directories, names inside staged,
// at most limits. Files get mode 0755 when the entry lets anyone execute them, else 0644;
// directories 0755; every file keeps its entry's modification time and is synced. On a failure
// staged may hold part of the package.
common::Status unpackTarGz(const std::filesystem::path& archive,
                           const std::filesystem::path& staged, const UnpackLimits& limits = {},
                           const StepHook& step = {});

}  // namespace brevakt::update
