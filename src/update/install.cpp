#include "update/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "common/files.h"

namespace brevakt::update {

namespace fs = std::filesystem;

namespace {

constexpr const char* kJournalHeader = "brevakt update journal 1";

struct FileEntry {
  fs::path target;  // relative to the destination, like the two below
  fs::path staged;  // the new content, written beside the target
  fs::path backup;  // a second name of the old content while the new one goes in
  mode_t mode = 0644;
  timespec mtime{};
};

struct Plan {
  std::vector<fs::path> dirs;  // to create, parents first
  std::vector<FileEntry> files;
  std::map<fs::path, std::size_t> index;  // target -> files
};

// States of the journal, in the order an installation passes them.
enum class State { staging, replacing, restoring, finished };

const char* stateName(State s) {
  switch (s) {
    case State::staging:
      return "staging";
    case State::replacing:
      return "replacing";
    case State::restoring:
      return "restoring";
    case State::finished:
      return "finished";
  }
  return "";
}

std::string errnoText(std::string_view op, const fs::path& path, int err) {
  return common::fileError(op, path, err);
}

class Archive {
 public:
  ~Archive() {
    if (a_ != nullptr) archive_read_free(a_);
  }

  std::string open(const fs::path& path) {
    a_ = archive_read_new();
    archive_read_support_filter_gzip(a_);
    archive_read_support_format_tar(a_);
    if (archive_read_open_filename(a_, path.c_str(), 64 * 1024) != ARCHIVE_OK) return error();
    return {};
  }

  // Next entry's header; false at the end of the archive or with error set.
  bool next(archive_entry*& entry, std::string& err) {
    const int r = archive_read_next_header(a_, &entry);
    if (r == ARCHIVE_EOF) return false;
    if (r < ARCHIVE_WARN) {
      err = error();
      return false;
    }
    if (archive_filter_code(a_, 0) != ARCHIVE_FILTER_GZIP) {
      err = "gzip: invalid header";
      return false;
    }
    return true;
  }

  archive* get() const { return a_; }
  std::string error() const {
    const char* text = archive_error_string(a_);
    return text != nullptr ? text : "unreadable archive";
  }

 private:
  archive* a_ = nullptr;
};

// The entry's name as a path inside the destination; empty for the destination itself. err is
// set for a name that leads outside it or that the journal cannot hold.
fs::path entryPath(const std::string& name, std::string& err) {
  for (const char c : name) {
    if (c == '\n' || c == '\t' || c == '\r') {
      err = fmt::format("tar entry \"{}\" has a control character in its name", name);
      return {};
    }
  }
  std::string_view rest = name;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  fs::path p = fs::path(rest).lexically_normal();
  if (!p.empty() && p.filename().empty()) p = p.parent_path();
  if (p == ".") p.clear();
  if (!p.empty() && *p.begin() == "..") {
    err = fmt::format("tar entry {} leads outside the destination directory", name);
    return {};
  }
  return p;
}

fs::path besideWith(const fs::path& target, std::string_view suffix) {
  return target.parent_path() / ("." + target.filename().string() + std::string(suffix));
}

// Whether path, with its symbolic links resolved, lies inside root (itself resolved).
bool inside(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return false;
  const fs::path rel = real.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

std::string readPlan(const fs::path& archivePath, const fs::path& dest, Plan& plan) {
  Archive ar;
  if (std::string err = ar.open(archivePath); !err.empty()) return err;
  std::error_code ec;
  const fs::path root = fs::canonical(dest, ec);
  if (ec) return errnoText("open", dest, ec.value());
  std::set<fs::path> dirSeen;
  archive_entry* entry = nullptr;
  std::string err;
  while (ar.next(entry, err)) {
    const std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    const fs::path rel = entryPath(name, err);
    if (!err.empty()) return err;
    const fs::path abs = dest / rel;
    if (archive_entry_filetype(entry) == AE_IFDIR) {
      // Every missing directory on the way, so that a failure can remove exactly those again.
      fs::path partial;
      for (const auto& part : rel) {
        partial /= part;
        struct stat st {};
        if (::lstat((dest / partial).c_str(), &st) == 0) {
          if (!S_ISDIR(st.st_mode)) return errnoText("mkdir", dest / partial, ENOTDIR);
          continue;
        }
        if (dirSeen.insert(partial).second) plan.dirs.push_back(partial);
      }
      continue;
    }
    if (rel.empty()) return fmt::format("tar entry {} names the destination directory", name);
    struct stat st {};
    if (::lstat(abs.c_str(), &st) != 0) {
      return fmt::format("tar entry {}: no file to replace: {}", name,
                         errnoText("lstat", abs, errno));
    }
    if (!S_ISREG(st.st_mode)) {
      return fmt::format("tar entry {}: {} is not a regular file", name, abs.string());
    }
    if (!inside(root, abs.parent_path())) {
      return fmt::format("tar entry {} leads outside the destination directory", name);
    }
    FileEntry f{rel,
                besideWith(rel, ".new"),
                besideWith(rel, ".old"),
                static_cast<mode_t>(archive_entry_mode(entry) & 0777),
                {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)}};
    if (auto it = plan.index.find(rel); it != plan.index.end()) {
      plan.files[it->second] = f;  // a later entry of the same name wins, as in extraction order
    } else {
      plan.index[rel] = plan.files.size();
      plan.files.push_back(f);
    }
    archive_read_data_skip(ar.get());
  }
  if (!err.empty()) return err;
  for (const auto& f : plan.files) {
    if (plan.index.contains(f.staged) || plan.index.contains(f.backup)) {
      return fmt::format("tar entry {} collides with the temporary names of another entry",
                         f.target.string());
    }
  }
  return {};
}

std::string journalText(State state, const Plan& plan) {
  std::string text = fmt::format("{}\nstate {}\n", kJournalHeader, stateName(state));
  for (const auto& d : plan.dirs) text += "dir\t" + d.string() + "\n";
  for (const auto& f : plan.files) {
    text +=
        "file\t" + f.target.string() + "\t" + f.staged.string() + "\t" + f.backup.string() + "\n";
  }
  return text;
}

bool parseJournal(const std::string& text, State& state, Plan& plan) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kJournalHeader) return false;
  if (!std::getline(in, line) || !line.starts_with("state ")) return false;
  const std::string name = line.substr(6);
  bool known = false;
  for (State s : {State::staging, State::replacing, State::restoring, State::finished}) {
    if (name == stateName(s)) {
      state = s;
      known = true;
    }
  }
  if (!known) return false;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string f; std::getline(parts, f, '\t');) fields.push_back(f);
    if (fields.size() == 2 && fields[0] == "dir") {
      plan.dirs.emplace_back(fields[1]);
    } else if (fields.size() == 4 && fields[0] == "file") {
      plan.files.push_back({fields[1], fields[2], fields[3]});
    } else {
      return false;
    }
  }
  return true;
}

void syncDir(const fs::path& dir) {
  if (const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// The file operations of one installation, each announced to the step hook first.
class Installer {
 public:
  Installer(fs::path dest, Plan plan, const StepHook& hook)
      : dest_(std::move(dest)), plan_(std::move(plan)), hook_(hook) {}

  std::string writeJournal(State state) {
    if (int err = announce("journal", journal())) return errnoText("write", journal(), err);
    return common::writeFileAtomically(journal(), journalText(state, plan_));
  }

  std::string removeJournal() {
    if (int err = announce("unlink", journal())) return errnoText("remove", journal(), err);
    if (::unlink(journal().c_str()) != 0 && errno != ENOENT) {
      return errnoText("remove", journal(), errno);
    }
    syncDir(dest_);
    return {};
  }

  std::string makeDirs() {
    for (const auto& d : plan_.dirs) {
      const fs::path p = dest_ / d;
      if (int err = announce("mkdir", p)) return errnoText("mkdir", p, err);
      if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return errnoText("mkdir", p, errno);
    }
    return {};
  }

  // Writes every entry's data beside its target, with the entry's mode and time.
  std::string stage(const fs::path& archivePath) {
    for (const auto& f : plan_.files) unlinkQuietly(dest_ / f.staged);
    Archive ar;
    if (std::string err = ar.open(archivePath); !err.empty()) return err;
    archive_entry* entry = nullptr;
    std::string err;
    while (ar.next(entry, err)) {
      if (archive_entry_filetype(entry) == AE_IFDIR) continue;
      std::string ignored;
      const fs::path rel = entryPath(archive_entry_pathname(entry), ignored);
      const auto it = plan_.index.find(rel);
      if (it == plan_.index.end()) return "the archive changed while it was installed";
      if (err = writeStaged(ar.get(), plan_.files[it->second]); !err.empty()) return err;
    }
    if (!err.empty()) return err;
    for (const auto& f : plan_.files) syncDir((dest_ / f.target).parent_path());
    return {};
  }

  // Puts each new file in place, keeping the old one under its backup name.
  std::string replace() {
    for (const auto& f : plan_.files) {
      const fs::path target = dest_ / f.target, staged = dest_ / f.staged,
                     backup = dest_ / f.backup;
      unlinkQuietly(backup);
      if (int err = announce("link", backup)) return errnoText("link", backup, err);
      if (::link(target.c_str(), backup.c_str()) != 0) return errnoText("link", backup, errno);
      if (int err = announce("rename", target)) return errnoText("rename", target, err);
      if (::rename(staged.c_str(), target.c_str()) != 0) return errnoText("rename", target, errno);
    }
    for (const auto& f : plan_.files) syncDir((dest_ / f.target).parent_path());
    return {};
  }

  // Removes what the installation added and returns the old files to their places; every step
  // is tried even after another failed. Returns the failures.
  std::string undo(bool restoreBackups) {
    std::string failures;
    auto note = [&](const std::string& e) {
      if (!e.empty()) failures += (failures.empty() ? "" : "; ") + e;
    };
    for (const auto& f : plan_.files) {
      const fs::path target = dest_ / f.target, backup = dest_ / f.backup;
      if (restoreBackups && ::access(backup.c_str(), F_OK) == 0) {
        if (int err = announce("rename", target)) {
          note(errnoText("rename", backup, err));
        } else if (::rename(backup.c_str(), target.c_str()) != 0) {
          note(errnoText("rename", backup, errno));
        } else {
          // A backup that was never swapped out is a second name of the target itself, which
          // the rename leaves in place.
          note(removeFile(backup));
        }
      }
      note(removeFile(dest_ / f.staged));
    }
    for (auto it = plan_.dirs.rbegin(); it != plan_.dirs.rend(); ++it) {
      const fs::path p = dest_ / *it;
      if (announce("rmdir", p) == 0) ::rmdir(p.c_str());  // kept when something else is in it
    }
    for (const auto& f : plan_.files) syncDir((dest_ / f.target).parent_path());
    if (failures.empty()) note(removeJournal());
    return failures;
  }

  // Completes an installation whose new files were all written.
  std::string rollForward() {
    for (const auto& f : plan_.files) {
      const fs::path target = dest_ / f.target, staged = dest_ / f.staged,
                     backup = dest_ / f.backup;
      if (::access(staged.c_str(), F_OK) != 0) continue;  // already in place
      if (::access(backup.c_str(), F_OK) != 0 && ::link(target.c_str(), backup.c_str()) != 0) {
        return errnoText("link", backup, errno);
      }
      if (::rename(staged.c_str(), target.c_str()) != 0) return errnoText("rename", target, errno);
    }
    for (const auto& f : plan_.files) syncDir((dest_ / f.target).parent_path());
    if (std::string err = writeJournal(State::finished); !err.empty()) return err;
    return removeBackups();
  }

  std::string removeBackups() {
    for (const auto& f : plan_.files) {
      if (std::string err = removeFile(dest_ / f.backup); !err.empty()) return err;
    }
    return removeJournal();
  }

 private:
  fs::path journal() const { return dest_ / kJournalName; }

  int announce(std::string_view op, const fs::path& path) const {
    return hook_ ? hook_(op, path) : 0;
  }

  std::string removeFile(const fs::path& p) {
    if (::access(p.c_str(), F_OK) != 0) return {};
    if (int err = announce("unlink", p)) return errnoText("remove", p, err);
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return errnoText("remove", p, errno);
    return {};
  }

  static void unlinkQuietly(const fs::path& p) { ::unlink(p.c_str()); }

  std::string writeStaged(archive* a, const FileEntry& f) {
    const fs::path p = dest_ / f.staged;
    if (int err = announce("create", p)) return errnoText("open", p, err);
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return errnoText("open", p, errno);
    auto fail = [&](const std::string& e) {
      ::close(fd);
      return e;
    };
    if (int err = announce("write", p)) return fail(errnoText("write", p, err));
    char buf[64 * 1024];
    for (;;) {
      const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        const char* text = archive_error_string(a);
        return fail(fmt::format("tar entry {}: {}", f.target.string(),
                                text != nullptr ? text : "unreadable data"));
      }
      for (la_ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(fd, buf + done, static_cast<std::size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          return fail(errnoText("write", p, errno));
        }
        done += w;
      }
    }
    if (int err = announce("chmod", p)) return fail(errnoText("chmod", p, err));
    if (::fchmod(fd, f.mode) != 0) return fail(errnoText("chmod", p, errno));
    const timespec times[2] = {f.mtime, f.mtime};
    if (int err = announce("utimes", p)) return fail(errnoText("chtimes", p, err));
    if (::futimens(fd, times) != 0) return fail(errnoText("chtimes", p, errno));
    if (::fsync(fd) != 0) return fail(errnoText("sync", p, errno));
    if (::close(fd) != 0) return errnoText("close", p, errno);
    return {};
  }

  fs::path dest_;
  Plan plan_;
  const StepHook& hook_;
};

}  // namespace

std::string extractTarGz(const fs::path& archivePath, const fs::path& dest, const StepHook& step) {
  // A journal left by an earlier installation must be acted on before a new one replaces it.
  if (const Recovery r = recoverInterruptedUpdate(dest); !r.error.empty()) return r.error;
  Plan plan;
  if (std::string err = readPlan(archivePath, dest, plan); !err.empty()) return err;

  Installer inst(dest, std::move(plan), step);
  if (std::string err = inst.writeJournal(State::staging); !err.empty()) return err;
  std::string err = inst.makeDirs();
  if (err.empty()) err = inst.stage(archivePath);
  if (!err.empty()) {
    const std::string undoErr = inst.undo(false);
    return undoErr.empty() ? err : err + " (and cleaning up: " + undoErr + ")";
  }

  // From here on the journal tells a later start to complete the installation.
  if (err = inst.writeJournal(State::replacing); err.empty()) err = inst.replace();
  if (!err.empty()) {
    std::string undoErr = inst.writeJournal(State::restoring);
    const std::string restoreErr = inst.undo(true);
    if (!restoreErr.empty()) undoErr += (undoErr.empty() ? "" : "; ") + restoreErr;
    return undoErr.empty() ? err : err + " (and restoring the old files: " + undoErr + ")";
  }
  if (err = inst.writeJournal(State::finished); !err.empty()) return err;
  // The new version is in place; a failure from here on leaves only backups to clean up.
  return inst.removeBackups();
}

Recovery recoverInterruptedUpdate(const fs::path& dir) {
  const fs::path journal = dir / kJournalName;
  std::ifstream in(journal, std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  State state{};
  Plan plan;
  if (!parseJournal(text.str(), state, plan)) {
    // A journal is only ever replaced whole, so an unreadable one was never written by an update.
    return {{}, fmt::format("unreadable update journal {}", journal.string())};
  }
  const StepHook none;
  Installer inst(dir, plan, none);
  switch (state) {
    case State::staging:
      if (std::string err = inst.undo(false); !err.empty()) return {{}, err};
      return {"an interrupted update was undone", {}};
    case State::restoring:
      if (std::string err = inst.undo(true); !err.empty()) return {{}, err};
      return {"an interrupted update was undone", {}};
    case State::replacing:
      if (std::string err = inst.rollForward(); !err.empty()) return {{}, err};
      return {"an interrupted update was completed", {}};
    case State::finished:
      if (std::string err = inst.removeBackups(); !err.empty()) return {{}, err};
      return {"an interrupted update was completed", {}};
  }
  return {};
}

}  // namespace brevakt::update
