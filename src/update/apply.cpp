#include "update/apply.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "common/files.h"
#include "update/osext.h"
#include "update/signature.h"

namespace brevakt::update {

namespace fs = std::filesystem;

namespace {

std::string readPackage(Body& package, std::size_t limit, std::string& bytes) {
  bytes.clear();
  std::string chunk(256 * 1024, '\0');
  for (;;) {
    const ReadResult r = package.Read(chunk.data(), chunk.size());
    if (bytes.size() + r.n > limit) {
      return fmt::format("update package is larger than the limit of {} bytes", limit);
    }
    bytes.append(chunk.data(), r.n);
    if (!r.error.empty()) return r.error;
    if (r.eof) return {};
  }
}

std::string writeAll(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fileError("write", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The package in a new file "update-<number>.tar.gz" in dir; removed when this goes.
class TempPackage {
 public:
  ~TempPackage() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  std::string write(const fs::path& dir, std::string_view bytes) {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
      const fs::path p = dir / fmt::format("update-{}.tar.gz", rd());
      const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        return common::fileError("open", p, errno);
      }
      path_ = p;
      std::string err = writeAll(fd, bytes, p);
      if (err.empty() && ::fsync(fd) != 0) err = common::fileError("sync", p, errno);
      if (::close(fd) != 0 && err.empty()) err = common::fileError("close", p, errno);
      return err;
    }
    return "no free name for the update package in " + dir.string();
  }

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

ApplyError applySingle(std::string_view bytes, const Options& opts) {
  const fs::path target(opts.TargetPath);
  const fs::path dir = target.parent_path();
  const std::string base = target.filename().string();
  const fs::path newPath = dir / ("." + base + ".new");
  const fs::path oldPath = dir / ("." + base + ".old");
  auto step = [&](std::string_view op, const fs::path& p) {
    return opts.step ? opts.step(op, p) : 0;
  };

  if (int err = step("create", newPath)) return {common::fileError("open", newPath, err), {}};
  const int fd = ::open(newPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, opts.TargetMode);
  if (fd < 0) return {common::fileError("open", newPath, errno), {}};
  ::fchmod(fd, opts.TargetMode);  // past the file-creation mask; a failure leaves the mask's
  std::string err = writeAll(fd, bytes, newPath);
  if (err.empty() && ::fsync(fd) != 0) err = common::fileError("sync", newPath, errno);
  if (::close(fd) != 0 && err.empty()) err = common::fileError("close", newPath, errno);
  if (!err.empty()) return {err, {}};

  ::unlink(oldPath.c_str());
  // A second name for the old executable, so that the path never lacks a program: a kill between
  // the two steps leaves the old one in place. Filesystems without hard links take the way of two
  // renames, which leaves the path empty for a moment.
  int linkErr = step("link", oldPath);
  if (linkErr == 0 && ::link(target.c_str(), oldPath.c_str()) != 0) linkErr = errno;
  if (linkErr == 0) {
    int swapErr = step("rename", target);
    if (swapErr == 0 && ::rename(newPath.c_str(), target.c_str()) != 0) swapErr = errno;
    ::unlink(oldPath.c_str());
    if (swapErr != 0) return {common::fileError("rename", newPath, swapErr), {}};
    return {};
  }
  if (int e = step("rename", oldPath)) return {common::fileError("rename", target, e), {}};
  if (::rename(target.c_str(), oldPath.c_str()) != 0) {
    return {common::fileError("rename", target, errno), {}};
  }
  int swapErr = step("rename", target);
  if (swapErr == 0 && ::rename(newPath.c_str(), target.c_str()) != 0) swapErr = errno;
  if (swapErr != 0) {
    const std::string failure = common::fileError("rename", newPath, swapErr);
    int rollbackErr = step("rollback", target);
    if (rollbackErr == 0 && ::rename(oldPath.c_str(), target.c_str()) != 0) rollbackErr = errno;
    if (rollbackErr != 0) return {failure, common::fileError("rename", oldPath, rollbackErr)};
    return {failure, {}};
  }
  ::unlink(oldPath.c_str());
  return {};
}

}  // namespace

std::string Options::verifyChecksum(std::string_view bytes) const {
  const std::string sum = checksumFor(bytes);
  if (errLog) errLog("calculate checksum : " + sum);
  if (sum != Checksum) {
    return "updated file has wrong checksum. Expected: " + Checksum + ", got: " + sum;
  }
  if (!PublicKey.empty()) {
    if (std::string err = verifySignature(bytes, Signature, PublicKey); !err.empty()) return err;
  }
  return {};
}

ApplyError apply(Body& package, Options& opts) {
  if (opts.TargetMode == 0) opts.TargetMode = 0755;
  if (opts.TargetPath.empty()) {
    const ExecutablePath exe = getExecutableRealPath();
    if (!exe.error.empty()) return {exe.error, {}};
    opts.TargetPath = exe.path;
  }
  std::string bytes;
  if (std::string err = readPackage(package, opts.MaxBytes, bytes); !err.empty()) return {err, {}};
  if (std::string err = opts.verifyChecksum(bytes); !err.empty()) return {err, {}};

  if (!opts.TarFile) return applySingle(bytes, opts);

  TempPackage file;
  if (std::string err = file.write(opts.tempDir, bytes); !err.empty()) return {err, {}};
  bytes = {};
  const fs::path dir = fs::path(opts.TargetPath).parent_path();
  if (std::string err = extractTarGz(file.path(), dir, opts.step); !err.empty()) {
    // The old files are back in place; the program still must not go on as if it were updated.
    if (opts.fatal) {
      opts.fatal(logPrefix(std::chrono::system_clock::now()) + err, 1);
    } else if (opts.errLog) {
      opts.errLog(err);
    }
    return {err, {}};
  }
  return {};
}

Result<std::string> applyUpdate(Body& package, Options opts) {
  const ApplyError err = apply(package, opts);
  if (!err.error.empty()) return {{}, err.error};
  return {opts.TargetPath, {}};
}

}  // namespace brevakt::update
