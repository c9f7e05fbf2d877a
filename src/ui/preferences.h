#pragma once

#include <QSettings>
#include <QString>

namespace brevakt::ui {

// The stored preferences ("AutoUpdate", "TargetId", "Lang", "currentShotting", "PreciseScoring"),
// kept per user by Qt's settings store under the application ID. Used from the user-interface
// thread, and once before it starts for the settings the camera loop starts with.
class Preferences {
 public:
  static constexpr const char* kAppId = "com.quorvel.shotting";

  Preferences();

  bool Bool(const QString& key, bool fallback) const;
  QString String(const QString& key, const QString& fallback) const;
  void SetString(const QString& key, const QString& value);
  void SetBool(const QString& key, bool value);

 private:
  mutable QSettings store_;
};

}  // namespace brevakt::ui
