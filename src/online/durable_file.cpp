/*
 * Writes the content to a neighbour of the target named with ".tmp" and renames that over the
 * target, so path never names a half-written file. The data is synced before the rename and the
 * folder after it; a failure in between removes the temporary file.
 */
#include "online/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/files.h"

namespace brevakt::online {

common::Status writeWhole(const std::filesystem::path& path, std::string_view content,
                          mode_t mode) {
  const std::filesystem::path tmp = path.string() + ".tmp";
  // A temporary file left by a crash may be wider open; it goes first.
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return common::FileFail("open", tmp, errno);
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return common::FileFail(op, tmp, err);
  };
  // The mode given to open is cut by the umask: 0640 under 077 would give 0600.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  for (std::size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  // The helper fail is not used from here on, since it would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return common::FileFail("close", tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return common::FileFail("rename", path, err);
  }
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace brevakt::online
