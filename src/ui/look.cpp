/*
 * Sets the application's font and dark appearance in steps that depend on the application object.
 * InitFont needs none: it picks a file and leaves its path in an environment variable. applyFont
 * reads that variable once the application exists, loads the file and falls back to installed
 * families. applyDarkTheme is independent of both and sets the style, the palette and the style
 * sheet.
 */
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
  // The path is relative, so the result depends on the working directory at the time of the call.
  if (::stat("resources/SourceHan.ttf", &st) == 0) {
    chosen = "resources/SourceHan.ttf";
  } else if (errno == ENOENT) {
    // This file is not looked for here; if it is absent too, loading it fails in applyFont and the
    // system's families are tried.
    chosen = "resources/simhei.ttf";
  }
  // Without a choice the variable keeps whatever the process inherited, and applyFont reads that.
  if (!chosen.isEmpty()) qputenv(kFontVariable, chosen.toUtf8());
  spdlog::info("=====After Init Chinese Font========");
  return chosen;
}

QString applyFont(QApplication& app) {
  QString family;
  const QString file = qEnvironmentVariable(kFontVariable);
  if (!file.isEmpty()) {
    const int id = QFontDatabase::addApplicationFont(file);
    // A negative id means the file could not be loaded. The family list is checked too, because
    // front() on an empty list is undefined.
    if (id >= 0 && !QFontDatabase::applicationFontFamilies(id).isEmpty()) {
      family = QFontDatabase::applicationFontFamilies(id).front();
    } else {
      spdlog::debug("font file {} not loaded, using the system's CJK font", file.toStdString());
    }
  }
  if (family.isEmpty()) {
    // In order of preference: the first installed family wins. If none is installed, the
    // application's font stays as it is and the result is empty.
    for (const char* candidate : {"Noto Sans CJK SC", "Noto Sans CJK", "WenQuanYi Micro Hei"}) {
      if (QFontDatabase::hasFamily(candidate)) {
        family = candidate;
        break;
      }
    }
  }
  if (!family.isEmpty()) {
    // Starts from the current font so that its size and weight stay and the family alone changes.
    QFont font = app.font();
    font.setFamily(family);
    app.setFont(font);
  }
  return family;
}

// Gives the application the Fusion style, then the colours, then the sizes for touch. In the
// sheet, the slider handle's height, its margin and the groove belong together: an 8 pixel groove
// with a margin of -16 on both sides gives 8 + 2 * 16 = 40 pixels, the handle's height. Change one
// and the others must follow.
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
  // Must come after the calls above: setColor without a group writes to all groups, the disabled
  // one included, and would overwrite these greys.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    p.setColor(QPalette::Disabled, role, disabled);
  }
  app.setPalette(p);
  // Every control a finger can hit on the touch screen: at least 40 pixels across its smaller
  // side, tabs, list rows, the slider's handle and the scroll bars included.
  app.setStyleSheet(
      "QPushButton { min-height: 40px; padding: 0 14px; }"
      " QListView::item { min-height: 40px; padding: 0 4px; }"
      " QComboBox, QLineEdit { min-height: 40px; }"
      " QComboBox QAbstractItemView::item { min-height: 40px; }"
      " QTabBar::tab { min-height: 40px; min-width: 64px; padding: 0 16px; }"
      " QSlider:horizontal { min-height: 44px; }"
      " QSlider::groove:horizontal { height: 8px; border-radius: 4px; background: #4a4a4e; }"
      " QSlider::sub-page:horizontal { border-radius: 4px; background: #2196f3; }"
      " QSlider::handle:horizontal { width: 40px; height: 40px; margin: -16px 0;"
      " border-radius: 20px; background: #e6e6e6; }"
      " QScrollBar:vertical { width: 40px; } QScrollBar:horizontal { height: 40px; }"
      " QCheckBox { min-height: 40px; min-width: 40px; spacing: 10px; }"
      // The dark style draws an unticked box almost in the background's colour.
      " QCheckBox::indicator { width: 20px; height: 20px; border: 2px solid #9a9a9a;"
      " border-radius: 4px; background: #191919; }"
      " QCheckBox::indicator:checked { border-color: #2196f3; background: #2196f3; }"
      " QCheckBox::indicator:checked:pressed, QCheckBox::indicator:unchecked:pressed"
      " { border-color: #ffffff; }");
}

}  // namespace brevakt::ui
