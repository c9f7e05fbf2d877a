/*
 * Builds a gzip-compressed tar archive wholly in memory. libarchive formats and compresses each
 * entry and hands the output to a callback that appends it to one string. For each entry the
 * header goes first, then the data, and the string is complete only once the archive has been
 * closed.
 */
#include "update/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/sysmacros.h>

#include <memory>

namespace brevakt::update {

namespace {

// Returning the full size tells libarchive that the whole block was taken.
la_ssize_t append(archive*, void* out, const void* data, size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

}  // namespace

common::Result<std::string> makeTarGz(const std::vector<PackEntry>& entries) {
  // Declared before the archive handle so that it is destroyed after it: on an early return,
  // freeing the handle may still flush output into this string.
  std::string out;
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                            &archive_write_free);
  archive_write_set_format_pax_restricted(a.get());
  archive_write_add_filter_gzip(a.get());
  // Without this the last block would be padded with zeros to the full block size.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open(a.get(), &out, nullptr, &append, nullptr) != ARCHIVE_OK) {
    return common::Fail(archive_error_string(a.get()));
  }
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        &archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    using Kind = PackEntry::Kind;
    // The directory flag wins over kind, whatever kind says.
    const Kind kind = e.directory ? Kind::Directory : e.kind;
    const bool hasData = kind == Kind::File;
    switch (kind) {
      case Kind::File:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        break;
      case Kind::Directory:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case Kind::Symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.data.c_str());
        break;
      case Kind::Hardlink:
        // A hard link is a regular file entry with a link target; the target is what marks it, not
        // the type.
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), e.data.c_str());
        break;
      case Kind::Fifo:
        archive_entry_set_filetype(entry.get(), AE_IFIFO);
        break;
      case Kind::CharDevice:
        archive_entry_set_filetype(entry.get(), AE_IFCHR);
        archive_entry_set_rdev(entry.get(), makedev(1, 3));
        break;
    }
    // Only permission, set-id and sticky bits are kept, as the file type was set above.
    archive_entry_set_perm(entry.get(), e.mode & 07777);
    archive_entry_set_mtime(entry.get(), e.mtime, 0);
    // A tar header states the size ahead of the data, so it must be set before the header is
    // written. For a link, data is the target and not content, hence 0.
    archive_entry_set_size(entry.get(), hasData ? static_cast<la_int64_t>(e.data.size()) : 0);
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) {
      return common::Fail(archive_error_string(a.get()));
    }
    if (hasData && !e.data.empty() &&
        archive_write_data(a.get(), e.data.data(), e.data.size()) < 0) {
      return common::Fail(archive_error_string(a.get()));
    }
  }
  // Closed by hand rather than left to the deleter, which drops errors: closing writes the
  // archive's end and the rest of the compressed data.
  if (archive_write_close(a.get()) != ARCHIVE_OK)
    return common::Fail(archive_error_string(a.get()));
  return out;
}

}  // namespace brevakt::update
