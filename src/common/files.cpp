#include "common/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brevakt::common {

bool FileExists(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

std::string fileError(std::string_view op, const std::filesystem::path& path, int err) {
  return fmt::format("{} {}: {}", op, path.string(), std::strerror(err));
}

Status writeFileAtomically(const std::filesystem::path& path, std::string_view content,
                           std::optional<mode_t> mode) {
  const std::filesystem::path tmp = path.string() + ".tmp";
  // With a mode of its own, a temporary file left by a crash may be wider open: it goes first.
  if (mode) ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (mode ? O_EXCL : O_TRUNC),
                        mode.value_or(0666));
  if (fd < 0) {
    // Named after the file asked for: the temporary one is an inner detail of the write.
    const int err = errno;
    return FileFail("open", path, err);
  }

  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return FileFail(op, tmp, err);
  };
  if (mode && ::fchmod(fd, *mode) != 0) return fail("chmod", errno);
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return FileFail("close", tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return FileFail("rename", path, err);
  }
  // Make the rename itself durable.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace brevakt::common
