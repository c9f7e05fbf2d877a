#include "ui/preferences.h"

#include <spdlog/spdlog.h>

#include <utility>

namespace brevakt::ui {

Preferences::Preferences()
    : store_(QSettings::NativeFormat, QSettings::UserScope, kAppId),
      writer_([this](std::stop_token stop) { write(stop); }) {}

Preferences::~Preferences() {
  flush();
  writer_.request_stop();
  changed_.notify_all();
}

QVariant Preferences::value(const QString& key) const {
  {
    std::lock_guard lock(mutex_);
    if (const auto it = set_.constFind(key); it != set_.constEnd()) return *it;
  }
  return store_.value(key);
}

bool Preferences::Bool(const QString& key, bool fallback) const {
  const QVariant v = value(key);
  if (v.typeId() == QMetaType::Bool) return v.toBool();
  // The store's text form of a truth value; any other text is no truth value.
  if (v.typeId() == QMetaType::QString) {
    const QString text = v.toString();
    if (text == QLatin1String("true")) return true;
    if (text == QLatin1String("false")) return false;
  }
  return fallback;
}

QString Preferences::String(const QString& key, const QString& fallback) const {
  const QVariant v = value(key);
  // A list read back as "" would stand for an identity for good; the fallback is sound instead.
  return v.typeId() == QMetaType::QString ? v.toString() : fallback;
}

void Preferences::SetBool(const QString& key, bool value) {
  set(key, value);
}

void Preferences::SetString(const QString& key, const QString& value) {
  set(key, value);
}

void Preferences::set(const QString& key, const QVariant& value) {
  {
    std::lock_guard lock(mutex_);
    set_.insert(key, value);
    unsaved_.insert(key, value);
    ++asked_;
  }
  changed_.notify_one();
}

void Preferences::flush() {
  std::unique_lock lock(mutex_);
  const auto target = asked_;
  written_.wait(lock, [&] { return done_ >= target; });
}

void Preferences::write(std::stop_token stop) {
  // Made on this thread: a store belongs to the thread that uses it.
  QSettings store(QSettings::NativeFormat, QSettings::UserScope, kAppId);
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, stop, [&] { return !unsaved_.isEmpty(); });
    if (unsaved_.isEmpty()) return;  // stopped with nothing left to write
    const QHash<QString, QVariant> batch = std::exchange(unsaved_, {});
    const auto upTo = asked_;
    lock.unlock();
    for (auto it = batch.constBegin(); it != batch.constEnd(); ++it) store.setValue(it.key(), *it);
    store.sync();
    if (store.status() != QSettings::NoError) spdlog::error("preferences not saved");
    lock.lock();
    done_ = upTo;
    written_.notify_all();
  }
}

}  // namespace brevakt::ui
