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

InstanceLock::Result InstanceLock::acquire(const std::filesystem::path& path, std::string* error) {
  // Close-on-exec: a restarted program must not inherit the lock of the copy it replaces.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (error) *error = std::strerror(errno);
    return Result::OpenFailed;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return Result::Held;
  }
  path_ = path;
  fd_ = fd;
  return Result::Acquired;
}

std::string InstanceLock::release() {
  std::string error;
  if (fd_ < 0) return error;
  if (::unlink(path_.c_str()) != 0) error = std::strerror(errno);
  ::close(fd_);
  fd_ = -1;
  return error;
}

}  // namespace brevakt::app
