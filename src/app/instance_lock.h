#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"

namespace brevakt::app {

// Keeps a second copy of the program from running: an exclusive advisory lock on a file that is
// held open for the life of the process. Only the lock counts, so a file left behind by a crashed
// copy does not block the next start.
class InstanceLock {
 public:
  enum class State { Acquired, Held };

  InstanceLock() = default;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  // Opens path (created with permissions 0666 less the file-creation mask) and takes the lock
  // without waiting. Held: another copy has it, and the file is closed again. An error (the
  // reason's text) when the file could not be opened.
  common::Result<State> acquire(const std::filesystem::path& path);

  // Removes the lock file, then closes it, which releases the lock. Fails with the removal's
  // error text.
  common::Status release();

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace brevakt::app
