#include "ui/preferences.h"

namespace brevakt::ui {

Preferences::Preferences() : store_(QSettings::NativeFormat, QSettings::UserScope, kAppId) {}

bool Preferences::Bool(const QString& key, bool fallback) const {
  return store_.value(key, fallback).toBool();
}

QString Preferences::String(const QString& key, const QString& fallback) const {
  return store_.value(key, fallback).toString();
}

void Preferences::SetBool(const QString& key, bool value) {
  store_.setValue(key, value);
  store_.sync();
}

void Preferences::SetString(const QString& key, const QString& value) {
  store_.setValue(key, value);
  store_.sync();
}

}  // namespace brevakt::ui
