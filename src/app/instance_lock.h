#pragma once

#include <filesystem>
#include <string>

namespace brevakt::app {

// Keeps a second copy of the program from running: an exclusive advisory lock on a file that is
// held open for the life of the process. Only the lock counts, so a file left behind by a crashed
// copy does not block the next start.
class InstanceLock {
 public:
  enum class Result { Acquired, Held, OpenFailed };

  InstanceLock() = default;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  // Opens path (created with permissions 0666 less the file-creation mask) and takes the lock
  // without waiting. On OpenFailed, error holds the reason. On Held the file is closed again.
  Result acquire(const std::filesystem::path& path, std::string* error);

  // Removes the lock file, then closes it, which releases the lock. Returns the removal's error
  // text, empty when it succeeded.
  std::string release();

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace brevakt::app
