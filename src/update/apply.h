#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/fatal.h"
#include "update/http.h"
#include "update/install.h"
#include "update/print.h"
#include "update/source.h"

// Putting a downloaded package in place: the whole package is read into memory and checked
// before anything on disk changes.
namespace brevakt::update {

// Past this a package is refused instead of being held in memory.
inline constexpr std::size_t kMaxPackageBytes = std::size_t{512} << 20;

struct Options {
  std::string TargetPath;  // the executable to replace; empty: the running executable
  mode_t TargetMode = 0;   // 0: 0755
  std::string Checksum;    // expected SHA-512 as lowercase hex
  bool TarFile = false;    // a gzip-compressed tar archive over the executable's directory

  // When set (PEM), Signature must be a valid Ed25519 signature of the package by this key.
  std::string PublicKey;
  std::string Signature;
  std::size_t MaxBytes = kMaxPackageBytes;
  Print errLog = stderrLog();
  // A failed tar installation, after the old files were put back, goes here with the standard
  // error log's line (date and time included) and status 1; absent, the line goes to errLog and
  // apply returns the failure.
  common::Fatal fatal;
  StepHook step;
  std::filesystem::path tempDir = std::filesystem::temp_directory_path();

  // Empty when bytes have the expected checksum (and signature); writes the computed checksum
  // to errLog.
  std::string verifyChecksum(std::string_view bytes) const;
};

struct ApplyError {
  std::string error;  // empty on success
  // Set when the rollback of a failed swap failed too: the executable is then missing.
  std::string rollbackErr;
};

// Installs the package read from package; fills in opts.TargetPath when it was empty.
ApplyError apply(Body& package, Options& opts);

// apply with the checksum (and signature settings) given; the path of the executable installed.
Result<std::string> applyUpdate(Body& package, Options opts);

}  // namespace brevakt::update
