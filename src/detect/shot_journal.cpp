/*
 * Turns shot events into CSV lines and appends them to a size-limited file. record hands each
 * entry to lane_, whose task wraps it in a batch of one for write, which formats it through
 * journalLine, rotates when the line would not fit, and appends. The failure flags belong to that
 * task, so they need no lock. localStamp and csvField stand apart from the class as plain helpers;
 * the picture file names are built on localStamp too.
 */
#include "detect/shot_journal.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace brevakt::detect {
namespace {

constexpr float kRifleRingMm = 2.5f;
constexpr float kPistolRingMm = 8.0f;

std::string_view kindName(JournalEntry::Kind kind) {
  switch (kind) {
    case JournalEntry::Kind::Scored:
      return "scored";
    case JournalEntry::Kind::Missed:
      return "missed";
    case JournalEntry::Kind::Repeated:
      return "repeated";
    case JournalEntry::Kind::Unseen:
      return "unseen";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

std::string optionalNumber(std::optional<float> value) {
  return value ? fmt::format("{:.2f}", *value) : std::string();
}

}  // namespace

// For example, a"b,c becomes "a""b,c", while G7 passes through unquoted.
std::string csvField(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

LocalStamp localStamp(std::chrono::system_clock::time_point time, const char* format) {
  const auto sinceEpoch = time.time_since_epoch();
  // floor rather than a truncating cast keeps millis within 0 to 999 before the epoch too: -0.25 s
  // gives second -1 and 750 ms, not second 0 and -250 ms.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds);
  const std::time_t t = seconds.count();
  LocalStamp out;
  localtime_r(&t, &out.local);
  // format must expand to at most 31 characters; past that strftime leaves the buffer's contents
  // unspecified.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, format, &out.local);
  out.text = fmt::format("{}.{:03d}", stamp, millis.count());
  return out;
}

std::string journalTime(std::chrono::system_clock::time_point time) {
  const LocalStamp s = localStamp(time, "%Y-%m-%dT%H:%M:%S");
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &s.local);  // +hhmm; ISO 8601's extended form wants +hh:mm
  const std::string_view z(zone);
  // "+0100" splits into "+01" and "00".
  return fmt::format("{}{}:{}", s.text, z.substr(0, 3), z.substr(3));
}

float toMillimetres(float px, float centerFrame, const std::string& shotType) {
  // Written as a negation so that NaN is caught as well as zero and negative widths. Otherwise 25
  // px at a ring width of 50 px is half a ring: 1.25 mm on a rifle face, 4 mm on a pistol face.
  if (!(centerFrame > 0)) return 0;
  return px / centerFrame * (shotType == "Pistol" ? kPistolRingMm : kRifleRingMm);
}

std::string journalLine(const JournalEntry& e, const std::string& targetId) {
  std::optional<float> xMm, yMm;
  if (e.dx) xMm = toMillimetres(*e.dx, e.centerFrame, e.shotType);
  if (e.dy) yMm = toMillimetres(*e.dy, e.centerFrame, e.shotType);
  // The order of these twelve fields must match kJournalHeader. Absent offsets leave their columns
  // empty, so the later ones keep their places.
  return fmt::format("{},{},{},{},{},{},{},{},{},{},{},{}", journalTime(e.time), csvField(targetId),
                     csvField(e.gunId), e.seq,
                     e.kind == JournalEntry::Kind::Unseen && !e.cause.empty()
                         ? csvField("unseen_" + e.cause)
                         : std::string(kindName(e.kind)),
                     csvField(e.shotType), optionalNumber(e.dx), optionalNumber(e.dy),
                     optionalNumber(xMm), optionalNumber(yMm), e.score, csvField(e.picture));
}

ShotJournal::ShotJournal(Settings settings, std::function<std::string()> targetId)
    : settings_(std::move(settings)),
      targetId_(std::move(targetId)),
      lane_(settings_.queueCapacity) {}

ShotJournal::~ShotJournal() = default;

void ShotJournal::record(JournalEntry entry) {
  lane_.Post([this, entry = std::move(entry)]() mutable {
    // The shot path must not log (a warning is flushed at once), so the lane tells of the
    // first drop.
    if (!dropLogged_) {
      // dropLogged_ is never reset, so the warning comes once per journal, with the count at that
      // moment.
      if (const auto dropped = lane_.Dropped(); dropped > 0) {
        spdlog::warn("shot journal queue full: {} shot(s) not journaled", dropped);
        dropLogged_ = true;
      }
    }
    std::deque<JournalEntry> batch;
    batch.push_back(std::move(entry));
    write(batch);
  });
}

void ShotJournal::flush() {
  lane_.Flush();
}

std::uint64_t ShotJournal::dropped() const {
  return lane_.Dropped();
}

void ShotJournal::rotate() {
  const std::string base = settings_.path.string();
  std::error_code ec;
  if (settings_.keep <= 0) {
    std::filesystem::remove(settings_.path, ec);
    return;
  }
  // Runs from the highest number down, so each name is vacated before the next file takes it: with
  // keep 3, .2 replaces .3, then .1 becomes .2, and the live file becomes .1 last. Errors are
  // ignored, as early on the numbered files do not exist yet.
  for (int i = settings_.keep - 1; i >= 1; --i) {
    std::filesystem::rename(fmt::format("{}.{}", base, i), fmt::format("{}.{}", base, i + 1), ec);
  }
  std::filesystem::rename(settings_.path, base + ".1", ec);
}

void ShotJournal::write(std::deque<JournalEntry>& batch) {
  const std::string targetId = targetId_ ? targetId_() : std::string();
  std::error_code ec;
  // A device such as /dev/full has no size to rotate by; it is written like an empty file.
  const auto type = std::filesystem::status(settings_.path, ec).type();
  // A missing file counts as rotatable because appending creates it.
  const bool rotatable =
      type == std::filesystem::file_type::regular || type == std::filesystem::file_type::not_found;
  std::uintmax_t size = 0;
  if (type == std::filesystem::file_type::regular) {
    size = std::filesystem::file_size(settings_.path, ec);
    if (ec) size = 0;
  }

  std::FILE* file = nullptr;
  std::string error;
  for (const JournalEntry& entry : batch) {
    const std::string line = journalLine(entry, targetId) + "\n";
    // With maxBytes 1000 and size 950, a line of 50 bytes still fits and one of 51 rotates. The
    // size > 0 test lets a line longer than the limit go into an empty file instead of rotating
    // endlessly.
    if (rotatable && size > 0 && size + line.size() > settings_.maxBytes) {
      // Closing writes out the buffered lines; if that fails, the loop stops before rotate moves
      // the file.
      if (file && std::fclose(file) != 0) error = std::strerror(errno);
      file = nullptr;
      if (!error.empty()) break;
      rotate();
      size = 0;
    }
    if (!file) {
      file = std::fopen(settings_.path.c_str(), "a");
      if (!file) {
        error = std::strerror(errno);
        break;
      }
    }
    std::string text = line;
    if (size == 0) text = std::string(kJournalHeader) + "\n" + line;
    if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) {
      error = std::strerror(errno);
      break;
    }
    // Counted here because buffered bytes may not show in the file's size on disk yet.
    size += text.size();
  }
  if (file) {
    // A full disk often shows only when the buffer is written out.
    if (std::fclose(file) != 0 && error.empty()) error = std::strerror(errno);
  }
  // failing_ changes only with the outcome of a whole call, so a run of failures gives one warning
  // and the first success after it one notice.
  if (!error.empty()) {
    if (!failing_)
      spdlog::warn("shot journal {} cannot be written: {}", settings_.path.string(), error);
    failing_ = true;
  } else if (failing_) {
    spdlog::info("shot journal {} written again", settings_.path.string());
    failing_ = false;
  }
}

}  // namespace brevakt::detect
