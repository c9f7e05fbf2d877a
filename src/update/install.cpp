/*
 * Unpacks a gzip-compressed tar archive in two passes, so that a bad entry found by the first
 * leaves nothing written. The first pass walks the headers and checks kinds, names, sizes and
 * clashes between files and folders; the second opens the archive afresh, makes the folders and
 * writes the files below the staging directory. Both passes turn an entry's name into a relative
 * path through the same functions, so they agree on where it goes. The byte limit is applied
 * twice, to the declared sizes and then to the bytes really written. Folders are synced last, once
 * all their files are in place.
 */
#include "update/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "common/files.h"

namespace brevakt::update {

namespace fs = std::filesystem;

namespace {

// Owns one libarchive read handle. An entry returned by next() belongs to that handle and holds
// good only until the following next().
class Archive {
 public:
  ~Archive() {
    if (a_ != nullptr) archive_read_free(a_);
  }

  // Call once per object, before the other methods. After a failure the handle stays set, so
  // error() can still read its text and the destructor frees it.
  common::Status open(const fs::path& path) {
    a_ = archive_read_new();
    archive_read_support_filter_gzip(a_);
    archive_read_support_format_tar(a_);
    if (archive_read_open_filename(a_, path.c_str(), 64 * 1024) != ARCHIVE_OK) {
      return common::Fail(error());
    }
    return {};
  }

  // Next entry's header; nullptr at the end of the archive.
  common::Result<archive_entry*> next() {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a_, &entry);
    if (r == ARCHIVE_EOF) return nullptr;
    // libarchive's codes fall with severity: a warning (-20) still gives a usable entry, while
    // failed (-25) and fatal (-30) lie below it and end the walk.
    if (r < ARCHIVE_WARN) return common::Fail(error());
    // libarchive also reads a tar that is not compressed, whatever filters were enabled. Filter 0
    // is the outermost one, so a plain tar is refused here.
    if (archive_filter_code(a_, 0) != ARCHIVE_FILTER_GZIP) {
      return common::Fail("gzip: invalid header");
    }
    return entry;
  }

  archive* get() const { return a_; }
  std::string error() const {
    const char* text = archive_error_string(a_);
    return text != nullptr ? text : "unreadable archive";
  }

 private:
  archive* a_ = nullptr;
};

// Returns nullptr for the kinds that are installed, otherwise words for the error message. The
// hard link test comes first because such an entry can carry the regular file type and would pass
// the switch.
const char* kindOf(const archive_entry* entry) {
  if (archive_entry_hardlink(const_cast<archive_entry*>(entry)) != nullptr) return "hard link";
  switch (archive_entry_filetype(const_cast<archive_entry*>(entry))) {
    case AE_IFREG:
      return nullptr;
    case AE_IFDIR:
      return nullptr;
    case AE_IFLNK:
      return "symbolic link";
    case AE_IFCHR:
      return "character device";
    case AE_IFBLK:
      return "block device";
    case AE_IFIFO:
      return "fifo";
    case AE_IFSOCK:
      return "socket";
    default:
      return "entry of unknown type";
  }
}

// A missing name becomes "", which entryPath turns into the version's directory itself: harmless
// for a folder, refused by check for a file.
std::string nameOf(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  return name != nullptr ? name : "";
}

// Where a file or folder entry goes below the version's directory; any other kind of entry, or a
// name that leads elsewhere, fails.
common::Result<fs::path> placeOf(archive_entry* entry, const std::string& name) {
  if (const char* kind = kindOf(entry)) {
    return common::Fail(
        fmt::format("tar entry {} is a {}: only files and folders are installed", name, kind));
  }
  return entryPath(name);
}

// Every entry checked, nothing written: the whole package is refused for one bad entry.
common::Status check(const fs::path& archivePath, const UnpackLimits& limits) {
  Archive ar;
  if (common::Status opened = ar.open(archivePath); !opened) return opened;
  std::uint64_t total = 0;
  std::size_t count = 0;
  std::set<fs::path> dirs, files;
  for (;;) {
    const common::Result<archive_entry*> next = ar.next();
    if (!next) return next.error();
    archive_entry* entry = *next;
    if (entry == nullptr) return {};
    const std::string name = nameOf(entry);
    const common::Result<fs::path> path = placeOf(entry, name);
    if (!path) return path.error();
    const fs::path& rel = *path;
    // Counted before comparing, so exactly maxEntries entries pass: with a limit of 20000 the
    // 20001st fails.
    if (++count > limits.maxEntries) {
      return common::Fail(fmt::format("the package has more than {} entries", limits.maxEntries));
    }
    const bool dir = archive_entry_filetype(entry) == AE_IFDIR;
    if (!dir) {
      if (rel.empty()) {
        return common::Fail(fmt::format("tar entry {} names the version's directory", name));
      }
      const la_int64_t size = archive_entry_size(entry);
      // An unset or negative size adds nothing here; writeFile counts the real bytes.
      total += size > 0 ? static_cast<std::uint64_t>(size) : 0;
      if (total > limits.maxBytes) {
        return common::Fail(
            fmt::format("the package unpacks to more than {} bytes", limits.maxBytes));
      }
      if (dirs.contains(rel)) {
        return common::Fail(fmt::format("tar entry {} is a file and a folder", name));
      }
      // A file name that comes twice is accepted, and both copies count towards total; on
      // unpacking the later one replaces the earlier.
      files.insert(rel);
    } else {
      if (files.contains(rel)) {
        return common::Fail(fmt::format("tar entry {} is a file and a folder", name));
      }
      dirs.insert(rel);
    }
    // A file's folders are made for it; none of them may be a file of the package.
    for (fs::path p = rel.parent_path(); !p.empty(); p = p.parent_path()) {
      if (files.contains(p))
        return common::Fail(fmt::format("tar entry {} lies under a file", name));
    }
    archive_read_data_skip(ar.get());
  }
}

// Writes the entries of one archive below staged. The limits and the hook are held by reference,
// so they must outlive the object. made_ and written_ build up over the whole run, so use one
// object per package.
class Unpacker {
 public:
  Unpacker(fs::path staged, const UnpackLimits& limits, const StepHook& hook)
      : staged_(std::move(staged)), limits_(limits), hook_(hook) {}

  common::Status run(const fs::path& archivePath) {
    Archive ar;
    if (common::Status opened = ar.open(archivePath); !opened) return opened;
    for (;;) {
      const common::Result<archive_entry*> next = ar.next();
      if (!next) return next.error();
      archive_entry* entry = *next;
      if (entry == nullptr) break;
      const std::string name = nameOf(entry);
      // The archive is read a second time: it must still be what was checked.
      const common::Result<fs::path> path = placeOf(entry, name);
      if (!path) return path.error();
      const fs::path& rel = *path;
      if (archive_entry_filetype(entry) == AE_IFDIR) {
        if (common::Status made = makeDirs(rel); !made) return made;
        continue;
      }
      if (common::Status made = makeDirs(rel.parent_path()); !made) return made;
      // One execute bit of the three is enough: 0750 & 0111 is 0110, so the file gets 0755; 0640
      // gives 0 and so 0644.
      const bool executable = (archive_entry_perm(entry) & 0111) != 0;
      const timespec mtime{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
      if (common::Status written = writeFile(ar.get(), rel, executable ? 0755 : 0644, mtime);
          !written) {
        return written;
      }
    }
    // A file's own fsync does not make its name in the folder durable, so each folder made is
    // synced too, and staged itself for the top-level names.
    for (const auto& d : made_) sync(staged_ / d);
    sync(staged_);
    return {};
  }

 private:
  // 0 when there is no hook; otherwise an errno value makes the caller fail as if the system call
  // had.
  int announce(std::string_view op, const fs::path& path) const {
    return hook_ ? hook_(op, path) : 0;
  }

  // Makes each level in turn: "a/b/c" gives "a", "a/b", then "a/b/c". An empty path, the parent of
  // a top-level file, makes nothing.
  common::Status makeDirs(const fs::path& rel) {
    fs::path partial;
    for (const auto& part : rel) {
      partial /= part;
      if (made_.contains(partial)) continue;
      const fs::path p = staged_ / partial;
      if (int err = announce("mkdir", p)) return common::FileFail("mkdir", p, err);
      if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST)
        return common::FileFail("mkdir", p, errno);
      struct stat st {};
      // mkdir's EEXIST may stand for a file or a link. lstat does not follow links, so a link to a
      // directory is refused as well and nothing is written through it.
      if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return common::FileFail("mkdir", p, ENOTDIR);
      }
      ::chmod(p.c_str(), 0755);  // past the file-creation mask
      made_.insert(partial);
    }
    return {};
  }

  // The order matters: data first, then mode and times, since a write would change the
  // modification time again, and fsync last so that it covers them all.
  common::Status writeFile(archive* a, const fs::path& rel, mode_t mode, timespec mtime) {
    const fs::path p = staged_ / rel;
    if (int err = announce("create", p)) return common::FileFail("open", p, err);
    // A later entry of the same name replaces the earlier one, never a link it could follow.
    ::unlink(p.c_str());
    // With O_EXCL the open succeeds only if it creates the file itself. Mode 0600 keeps the file
    // private until it is complete.
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return common::FileFail("open", p, errno);
    // The error is built as the argument, before close runs, so errno still belongs to the call
    // that failed.
    auto fail = [&](common::Error e) {
      ::close(fd);
      return e;
    };
    if (int err = announce("write", p)) return fail(common::FileFail("write", p, err));
    char buf[64 * 1024];
    for (;;) {
      const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        const char* text = archive_error_string(a);
        return fail(common::Fail(fmt::format("tar entry {}: {}", rel.string(),
                                             text != nullptr ? text : "unreadable data")));
      }
      // The headers' sizes were checked; what is really written counts too.
      written_ += static_cast<std::uint64_t>(n);
      // written_ runs over all files of the package, not just this one.
      if (written_ > limits_.maxBytes) {
        return fail(common::Fail(
            fmt::format("the package unpacks to more than {} bytes", limits_.maxBytes)));
      }
      // write may take only part of the buffer: if 40000 of 65536 bytes go out, the next round
      // starts at offset 40000 with 25536 left.
      for (la_ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(fd, buf + done, static_cast<std::size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          return fail(common::FileFail("write", p, errno));
        }
        done += w;
      }
    }
    if (int err = announce("chmod", p)) return fail(common::FileFail("chmod", p, err));
    // fchmod is not subject to the file-creation mask, unlike the mode given to open.
    if (::fchmod(fd, mode) != 0) return fail(common::FileFail("chmod", p, errno));
    const timespec times[2] = {mtime, mtime};
    if (::futimens(fd, times) != 0) return fail(common::FileFail("chtimes", p, errno));
    if (int err = announce("sync", p)) return fail(common::FileFail("sync", p, err));
    if (::fsync(fd) != 0) return fail(common::FileFail("sync", p, errno));
    // close can report a late write error. It does not go through fail, which would close the
    // descriptor a second time.
    if (::close(fd) != 0) return common::FileFail("close", p, errno);
    return {};
  }

  // Best effort: a folder that cannot be opened or synced does not fail the unpacking.
  static void sync(const fs::path& dir) {
    if (const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  }

  fs::path staged_;
  const UnpackLimits& limits_;
  const StepHook& hook_;
  std::set<fs::path> made_;
  std::uint64_t written_ = 0;
};

}  // namespace

common::Result<fs::path> entryPath(const std::string& name) {
  for (const char c : name) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and count
    // as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return common::Fail(
          fmt::format("tar entry \"{}\" has a control character in its name", name));
    }
  }
  // Joining an absolute path to staged would replace staged, so leading slashes go first: "//a/b"
  // becomes "a/b".
  std::string_view rest = name;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  // Normalizing folds inner "..": "a/../b" becomes "b" and "a/.." becomes ".", cleared below. "a/"
  // has an empty filename and is cut to "a", so a folder compares equal with or without its slash.
  fs::path p = fs::path(rest).lexically_normal();
  if (!p.empty() && p.filename().empty()) p = p.parent_path();
  if (p == ".") p.clear();
  // After normalizing, a ".." that climbs out can only stand at the front: "a/../../b" becomes
  // "../b".
  if (!p.empty() && *p.begin() == "..") {
    return common::Fail(fmt::format("tar entry {} leads outside the version's directory", name));
  }
  return p;
}

common::Status unpackTarGz(const fs::path& archive, const fs::path& staged,
                           const UnpackLimits& limits, const StepHook& step) {
  if (common::Status checked = check(archive, limits); !checked) return checked;
  return Unpacker(staged, limits, step).run(archive);
}

}  // namespace brevakt::update
