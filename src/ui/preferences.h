#pragma once

#include <QHash>
#include <QSettings>
#include <QString>
#include <QVariant>
#include <filesystem>
#include <mutex>
#include <optional>

#include "common/result.h"
#include "common/serial_queue.h"

namespace brevakt::ui {

// The stored preferences ("AutoUpdate", "TargetId", "Lang", "currentShotting", "PreciseScoring"),
// kept per user by Qt's settings store under the application ID. Used from the user-interface
// thread, and once before it starts for the settings the camera loop starts with.
//
// A change is in force for reads at once and reaches the disk on a serial lane of its own: writing
// the store waits for the disk twice, too long for a tap on the touch screen. Changes made while a
// write is under way go out together in the next one, each key with its latest value. A stored
// value of another type than the key's (a list, a number where a text or a truth value belongs)
// counts as absent, so the fallback applies.
class Preferences {
 public:
  static constexpr const char* kAppId = "com.quorvel.shotting";

  Preferences();
  // Writes what is still to be written.
  ~Preferences();
  Preferences(const Preferences&) = delete;
  Preferences& operator=(const Preferences&) = delete;

  bool Bool(const QString& key, bool fallback) const;
  QString String(const QString& key, const QString& fallback) const;
  void SetString(const QString& key, const QString& value);
  void SetBool(const QString& key, bool value);

  // Returns once every change made before the call is on disk (before the process is replaced
  // or ends, and for tests).
  void flush();

 private:
  QVariant value(const QString& key) const;
  void set(const QString& key, const QVariant& value);
  void write();

  mutable QSettings store_;  // reads only; each write has a store of its own
  mutable std::mutex mutex_;
  QHash<QString, QVariant> set_;      // every value set in this process, in force for reads
  QHash<QString, QVariant> unsaved_;  // set and not yet taken by a write
  bool writeQueued_ = false;          // a write is posted that has not taken unsaved_ yet
  common::SerialQueue writer_;        // last: drained before the maps go
};

// The guns are set to the target's identity, so a settings store that is lost or reset must not
// silently draw a new one: a copy is kept in the working directory beside the calibration.
inline constexpr const char* kTargetIdFile = "target_id";
// The kept identity, or absent when the file is missing, unreadable or empty.
std::optional<QString> readKeptTargetId(const std::filesystem::path& workDir);
// Writes the copy whole (a power cut leaves the old or the new one).
common::Status keepTargetId(const std::filesystem::path& workDir, const QString& id);

}  // namespace brevakt::ui
