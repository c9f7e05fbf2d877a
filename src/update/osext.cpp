/*
 * Finds the running program's path by reading the kernel's link and tidying the text; the second
 * function then resolves that path against the file system.
 */
#include "update/osext.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "common/files.h"

namespace brevakt::update {

namespace {
constexpr std::string_view kDeleted = " (deleted)";
}

// readlink adds no terminating zero, so the string is built from the returned length.
common::Result<std::string> Executable() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) {
    const int err = errno;
    return common::FileFail("readlink", "/proc/self/exe", err);
  }
  std::string path(buf, static_cast<std::size_t>(n));
  // A running file that an update renamed away is reported with this marker.
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  if (path.starts_with(kDeleted)) path.erase(0, kDeleted.size());
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  // The size test keeps a bare "/" intact.
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

// Unlike Executable, this needs the file to exist at that path still, since realpath looks up
// every component. realpath allocates the result, which is copied and then freed.
common::Result<std::string> getExecutableRealPath() {
  common::Result<std::string> exe = Executable();
  if (!exe) return exe;
  char* real = ::realpath(exe->c_str(), nullptr);
  if (real == nullptr) {
    const int err = errno;
    return common::FileFail("lstat", *exe, err);
  }
  std::string path(real);
  std::free(real);
  return path;
}

}  // namespace brevakt::update
