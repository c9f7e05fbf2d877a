#include "ui/look.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QPalette>
#include <QStyleFactory>
#include <cerrno>

namespace brevakt::ui {

QString InitFont() {
  struct stat st {};
  QString chosen;
  if (::stat("resources/SourceHan.ttf", &st) == 0) {
    chosen = "resources/SourceHan.ttf";
  } else if (errno == ENOENT) {
    chosen = "resources/simhei.ttf";
  }
  if (!chosen.isEmpty()) qputenv(kFontVariable, chosen.toUtf8());
  spdlog::info("=====After Init Chinese Font========");
  return chosen;
}

QString applyFont(QApplication& app) {
  QString family;
  const QString file = qEnvironmentVariable(kFontVariable);
  if (!file.isEmpty()) {
    const int id = QFontDatabase::addApplicationFont(file);
    if (id >= 0 && !QFontDatabase::applicationFontFamilies(id).isEmpty()) {
      family = QFontDatabase::applicationFontFamilies(id).front();
    } else {
      spdlog::debug("font file {} not loaded, using the system's CJK font", file.toStdString());
    }
  }
  if (family.isEmpty()) {
    for (const char* candidate : {"Noto Sans CJK SC", "Noto Sans CJK", "WenQuanYi Micro Hei"}) {
      if (QFontDatabase::hasFamily(candidate)) {
        family = candidate;
        break;
      }
    }
  }
  if (!family.isEmpty()) {
    QFont font = app.font();
    font.setFamily(family);
    app.setFont(font);
  }
  return family;
}

void applyDarkTheme(QApplication& app) {
  app.setStyle(QStyleFactory::create("Fusion"));
  QPalette p;
  const QColor &window = theme::kWindow, &base = theme::kBase, &text = theme::kText;
  const QColor &accent = theme::kAccent, &disabled = theme::kDisabled;
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::ToolTipBase, window);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::PlaceholderText, disabled);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, theme::kButton);
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, theme::kBrightText);
  p.setColor(QPalette::Link, accent);
  p.setColor(QPalette::Highlight, accent);
  p.setColor(QPalette::HighlightedText, Qt::white);
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    p.setColor(QPalette::Disabled, role, disabled);
  }
  app.setPalette(p);
  // Buttons and list rows a finger can hit on the touch screen.
  app.setStyleSheet(
      "QPushButton { min-height: 32px; padding: 0 14px; }"
      " QListView::item { padding: 8px 4px; }"
      " QCheckBox { min-height: 32px; spacing: 10px; }"
      // The dark style draws an unticked box almost in the background's colour.
      " QCheckBox::indicator { width: 20px; height: 20px; border: 2px solid #9a9a9a;"
      " border-radius: 4px; background: #191919; }"
      " QCheckBox::indicator:checked { border-color: #2196f3; background: #2196f3; }"
      " QCheckBox::indicator:checked:pressed, QCheckBox::indicator:unchecked:pressed"
      " { border-color: #ffffff; }");
}

}  // namespace brevakt::ui
