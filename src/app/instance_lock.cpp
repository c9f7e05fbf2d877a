/*
 * Holds an exclusive flock on a file through one descriptor, from acquire until release or
 * destruction.
 */
#include "app/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brevakt::app {

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

common::Result<InstanceLock::State> InstanceLock::acquire(const std::filesystem::path& path) {
  // Close-on-exec: a restarted program must not inherit the lock of the copy it replaces.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    return common::Fail(std::strerror(err), err);
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return State::Held;
  }
  // Set only once the lock is held, so fd_ >= 0 means this object owns it.
  path_ = path;
  fd_ = fd;
  return State::Acquired;
}

common::Status InstanceLock::release() {
  common::Status status;
  if (fd_ < 0) return status;
  // Unlinked while still locked; a failure is kept for the caller, and the descriptor is closed
  // either way.
  if (::unlink(path_.c_str()) != 0) {
    const int err = errno;
    status = common::Fail(std::strerror(err), err);
  }
  ::close(fd_);
  // Makes a second release, and the destructor, do nothing.
  fd_ = -1;
  return status;
}

}  // namespace brevakt::app
