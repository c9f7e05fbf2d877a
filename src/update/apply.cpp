/*
 * Installs an update package as a new version beside the running one. The package is streamed to a
 * download file while it is hashed, and nothing from it is unpacked or run until the checksum
 * matches. Its contents then go into a staging folder, gaps are filled from the running version's
 * folder, and the staged program is asked for its version. Only then does the store adopt the
 * folder. Removal guards delete the download and the staging folder on the way out, so a failed
 * step needs no cleanup of its own.
 */
#include "update/apply.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/files.h"
#include "update/osext.h"
#include "update/signature.h"

namespace brevakt::update {

namespace fs = std::filesystem;

namespace {

// Files of a version that a package may leave out: the running version's are taken then.
constexpr const char* kVersionFiles[] = {"active.en.toml", "active.zh_CN.toml"};
constexpr const char* kVersionFolders[] = {"resources"};

// Loops because write may take fewer bytes than offered: if 100 of 256 are taken, the next round
// offers the remaining 156. An empty view succeeds without a call, which covers a last read that
// brings no bytes.
common::Status writeAll(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::FileFail("write", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A path removed when this goes, whatever the way out.
class Removed {
 public:
  explicit Removed(fs::path p) : path_(std::move(p)) {}
  ~Removed() {
    if (!path_.empty()) {
      // The error_code overload keeps the destructor from throwing. A path that is already gone is
      // no error, as when the download was renamed into the staging folder.
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
  }
  Removed(const Removed&) = delete;
  Removed& operator=(const Removed&) = delete;
  const fs::path& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  fs::path path_;
};

// Streams the package into path, hashing it on the way; the checksum of what arrived.
common::Result<std::string> download(Body& package, const fs::path& path, std::uint64_t limit,
                                     const StepHook& step) {
  // A non-zero result from the hook is taken as an errno value and ends the step before the file
  // is created.
  if (int err = step ? step("download", path) : 0) return common::FileFail("open", path, err);
  // O_EXCL makes the open fail if the name already exists, so the bytes hashed here are never
  // mixed with an older file's.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return common::FileFail("open", path, errno);
  Sha512 sha;
  std::uint64_t total = 0;
  std::vector<char> chunk(256 * 1024);
  common::Status status;
  for (;;) {
    const ReadResult r = package.Read(chunk.data(), chunk.size());
    total += r.n;
    // Checked before the chunk is written, so the file never grows past the limit. With a limit of
    // 300000, reads of 262144 and 37856 bytes pass, and one more byte fails.
    if (total > limit) {
      status =
          common::Fail(fmt::format("update package is larger than the limit of {} bytes", limit));
      break;
    }
    const std::string_view bytes(chunk.data(), r.n);
    sha.update(bytes);
    if (status = writeAll(fd, bytes, path); !status) break;
    // Looked at only after the bytes are stored, since a read may return data together with an
    // error or the end of the stream.
    if (!r.status) {
      status = r.status;
      break;
    }
    if (r.eof) break;
  }
  if (status && ::fsync(fd) != 0) status = common::FileFail("sync", path, errno);
  // A close error is reported only if nothing failed earlier, so the first cause is kept.
  if (::close(fd) != 0 && status) status = common::FileFail("close", path, errno);
  if (!status) return status.error();
  return sha.hex();
}

common::Status copyFile(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return common::FileFail("copy", from, ec.value());
  fs::permissions(to, fs::perms(0644), ec);
  return {};
}

// What the package left out of a version's files comes from the running version.
common::Status fillIn(const fs::path& runningDir, const fs::path& staged) {
  for (const char* name : kVersionFiles) {
    const fs::path from = runningDir / name, to = staged / name;
    // The package's own file wins, and one that the running version lacks too is skipped without
    // an error.
    if (fs::is_regular_file(fs::symlink_status(to)) || !fs::is_regular_file(from)) continue;
    if (common::Status copied = copyFile(from, to); !copied) return copied;
  }
  for (const char* name : kVersionFolders) {
    const fs::path from = runningDir / name;
    std::error_code ec;
    // A folder is taken whole or not at all: if the package brings one by this name, even empty,
    // nothing is merged into it.
    if (fs::exists(fs::symlink_status(staged / name)) || !fs::is_directory(from, ec)) continue;
    for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      const fs::path to = staged / name / it->path().lexically_relative(from);
      if (it->is_directory()) {
        fs::create_directories(to, ec);
        fs::permissions(to, fs::perms(0755), ec);
      } else if (it->is_regular_file()) {
        fs::create_directories(to.parent_path(), ec);
        if (common::Status copied = copyFile(it->path(), to); !copied) return copied;
      }
    }
  }
  return {};
}

}  // namespace

// On success returns the path of the adopted program. verified turns true once the checksum
// matches and stays true if a later step fails, so a caller can tell a bad download from a failed
// installation.
common::Result<std::string> applyUpdate(Body& package, Options opts, bool* verified) {
  if (verified) *verified = false;
  if (opts.store == nullptr) return common::Fail("no versions directory");
  if (opts.TargetPath.empty()) {
    common::Result<std::string> exe = getExecutableRealPath();
    if (!exe) return exe;
    opts.TargetPath = *exe;
  }
  // A length of zero or less skips this early refusal; download still counts the bytes that really
  // arrive.
  if (opts.contentLength > 0 && static_cast<std::uint64_t>(opts.contentLength) > opts.MaxBytes) {
    return common::Fail(
        fmt::format("update package of {} bytes is larger than the limit of {} bytes",
                    opts.contentLength, opts.MaxBytes));
  }
  VersionStore& store = *opts.store;
  std::error_code ec;
  fs::create_directories(store.dir(), ec);
  if (ec) return common::FileFail("mkdir", store.dir(), ec.value());
  store.removeStale();

  Removed file(store.downloadPath());
  const common::Result<std::string> sum = download(package, file.path(), opts.MaxBytes, opts.step);
  if (!sum) return sum;
  if (opts.errLog) opts.errLog("calculate checksum : " + *sum);
  if (*sum != opts.Checksum) {
    return common::Fail("updated file has wrong checksum. Expected: " + opts.Checksum +
                        ", got: " + *sum);
  }
  if (verified) *verified = true;

  const common::Result<fs::path> stagedPath = store.makeStaging();
  if (!stagedPath) return stagedPath.error();
  Removed staged(*stagedPath);
  const fs::path target(opts.TargetPath);
  const std::string name = target.filename().string();
  if (opts.TarFile) {
    if (common::Status unpacked = unpackTarGz(file.path(), staged.path(), opts.limits, opts.step);
        !unpacked) {
      return unpacked.error();
    }
  } else {
    const fs::path program = staged.path() / name;
    if (int err = opts.step ? opts.step("rename", program) : 0) {
      return common::FileFail("rename", program, err);
    }
    if (::rename(file.path().c_str(), program.c_str()) != 0) {
      return common::FileFail("rename", file.path(), errno);
    }
    ::chmod(program.c_str(), 0755);
  }
  // Has to follow the unpacking, because it fills only what is absent from the staging folder.
  if (common::Status filled = fillIn(target.parent_path(), staged.path()); !filled) {
    return filled.error();
  }

  const fs::path program = staged.path() / name;
  struct stat st {};
  // lstat does not follow links, so a symbolic link under the program's name is refused before
  // anything is run.
  if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return common::Fail(fmt::format("the package holds no program \"{}\"", name));
  }
  const common::Result<std::string> probed = probeVersion(program, opts.probeTimeout);
  if (!probed) {
    return common::Fail("the package's program does not run: " + probed.error().message,
                        probed.error().code);
  }
  if (*probed != opts.Version) {
    return common::Fail(fmt::format("the package's program is version \"{}\", not the offered {}",
                                    *probed, opts.Version));
  }

  if (int err = opts.step ? opts.step("adopt", store.dir()) : 0) {
    return common::FileFail("rename", staged.path(), err);
  }
  const common::Result<fs::path> exe = store.adopt(staged.path(), opts.Version, opts.Checksum);
  if (!exe) return exe.error();
  // Reached only after adoption succeeded; from here the guard must no longer delete the staging
  // path.
  staged.keep();
  return exe->string();
}

}  // namespace brevakt::update
