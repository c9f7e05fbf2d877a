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

ExecutablePath Executable() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return {{}, common::fileError("readlink", "/proc/self/exe", errno)};
  std::string path(buf, static_cast<std::size_t>(n));
  // A running file that an update renamed away is reported with this marker.
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  if (path.starts_with(kDeleted)) path.erase(0, kDeleted.size());
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return {clean, {}};
}

ExecutablePath getExecutableRealPath() {
  ExecutablePath exe = Executable();
  if (!exe.error.empty()) return exe;
  char* real = ::realpath(exe.path.c_str(), nullptr);
  if (real == nullptr) return {{}, common::fileError("lstat", exe.path, errno)};
  std::string path(real);
  std::free(real);
  return {path, {}};
}

}  // namespace brevakt::update
