#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "update/http.h"
#include "update/install.h"
#include "update/print.h"
#include "update/source.h"
#include "update/versions.h"

// Putting a downloaded package in place: streamed to a file in the versions directory and hashed
// as it arrives, checked, unpacked into a new version's directory and made current there. The
// running version's files are never touched.
namespace brevakt::update {

// Past this a package is refused: a declared length up front, a stream as soon as it passes it.
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{256} << 20;

struct Options {
  // The running executable: its file name is the program's name in the new version, and its
  // directory gives the message files and resources that a package leaves out. Empty: the
  // running executable.
  std::string TargetPath;
  std::string Checksum;  // expected SHA-512 as lowercase hex
  bool TarFile = false;  // a gzip-compressed tar archive of a version's directory
  std::string Version;   // what the new program must say it is (its "--version")
  // Where versions are installed; required.
  VersionStore* store = nullptr;

  std::uint64_t MaxBytes = kMaxPackageBytes;
  std::int64_t contentLength = -1;  // the server's declared length, -1 when none
  UnpackLimits limits;
  std::chrono::milliseconds probeTimeout = std::chrono::seconds(20);
  Print errLog = stderrLog();
  StepHook step;
};

// Installs the package read from package as a new version; returns the new executable's path
// or the failure. verified (when given) tells whether the bytes matched the checksum, so that a
// caller can tell a bad download from a package that does not install.
common::Result<std::string> applyUpdate(Body& package, Options opts, bool* verified = nullptr);

}  // namespace brevakt::update
