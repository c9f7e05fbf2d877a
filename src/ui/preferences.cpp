#include "ui/preferences.h"

#include <spdlog/spdlog.h>

#include <fstream>
#include <iterator>
#include <utility>

#include "common/files.h"

namespace brevakt::ui {

Preferences::Preferences() : store_(QSettings::NativeFormat, QSettings::UserScope, kAppId) {}

Preferences::~Preferences() {
  flush();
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
  std::lock_guard lock(mutex_);
  set_.insert(key, value);
  unsaved_.insert(key, value);
  // One write waiting is enough: it takes every change made until it starts.
  if (writeQueued_) return;
  writeQueued_ = true;
  writer_.Post([this] { write(); });
}

void Preferences::flush() {
  // Every change made before now is in a write posted before now.
  writer_.Flush();
}

void Preferences::write() {
  QHash<QString, QVariant> batch;
  {
    std::lock_guard lock(mutex_);
    batch = std::exchange(unsaved_, {});
    writeQueued_ = false;
  }
  if (batch.isEmpty()) return;
  // Made where it is used: a store belongs to the thread that uses it.
  QSettings store(QSettings::NativeFormat, QSettings::UserScope, kAppId);
  for (auto it = batch.constBegin(); it != batch.constEnd(); ++it) store.setValue(it.key(), *it);
  store.sync();
  if (store.status() != QSettings::NoError) spdlog::error("preferences not saved");
}

std::optional<QString> readKeptTargetId(const std::filesystem::path& workDir) {
  std::ifstream in(workDir / kTargetIdFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return std::nullopt;
  return QString::fromStdString(text);
}

common::Status keepTargetId(const std::filesystem::path& workDir, const QString& id) {
  return common::writeFileAtomically(workDir / kTargetIdFile, id.toStdString() + "\n");
}

}  // namespace brevakt::ui
