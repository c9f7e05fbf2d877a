#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

// Installing a tar package over the program's directory, whole or not at all, even across a kill
// or a power cut: every new file is written beside the one it replaces and renamed over it, and a
// journal in the directory says how far an installation got, so that the next start can finish
// or undo it.
namespace brevakt::update {

// The journal's name in the program's directory; present only while an installation runs (or
// after one was interrupted).
inline constexpr const char* kJournalName = ".brevakt-update.journal";

// Called before each file operation of an installation, with its name ("create", "write",
// "rename", ...) and path. Returns 0 to go on, or an errno value that the operation then fails
// with. Tests inject failures through it, and the fault test ends the process there.
using StepHook = std::function<int(std::string_view operation, const std::filesystem::path& path)>;

// Extracts the gzip-compressed tar archive over destination. Every entry is checked first: its
// name must stay inside destination (a leading "/" counts from destination), and each entry that
// is not a directory must replace an existing regular file. Only when every entry's data has been
// written beside its target are the targets replaced; their backups are kept until the last one
// is in place, and all are put back when any step fails. Missing directories of directory entries
// are created (and removed again on failure). Returns the failure, empty on success.
std::string extractTarGz(const std::filesystem::path& archive,
                         const std::filesystem::path& destination, const StepHook& step = {});

// Finishes (when every new file had been written) or undoes an installation into dir that did not
// end. Called by the entry at start, before anything of dir is used. done tells what was found
// and done, empty when there was no interrupted installation.
struct Recovery {
  std::string done;
  std::string error;
};
Recovery recoverInterruptedUpdate(const std::filesystem::path& dir);

}  // namespace brevakt::update
