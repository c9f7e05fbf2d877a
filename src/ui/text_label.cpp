#include "ui/text_label.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <algorithm>

namespace brevakt::ui {
namespace {

// Wide enough for an address or a short ID before a value is cut.
constexpr int kMinimumChars = 12;
// A label never asks for more than this, whatever its text: the rest is cut.
constexpr int kWidestChars = 48;

}  // namespace

QLabel* plainLabel(const QString& text, const char* name) {
  auto* label = new QLabel;
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  if (name) label->setObjectName(QString::fromLatin1(name));
  return label;
}

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setText(text);
}

void ElidedLabel::setText(const QString& text) {
  QLabel::setText(text);
  updateToolTip();
  updateGeometry();
}

QSize ElidedLabel::sizeHint() const {
  const QSize natural = QLabel::sizeHint();
  const int widest = fontMetrics().averageCharWidth() * kWidestChars;
  return {std::min(natural.width(), widest), natural.height()};
}

QSize ElidedLabel::minimumSizeHint() const {
  const QSize natural = QLabel::minimumSizeHint();
  const int least = fontMetrics().averageCharWidth() * kMinimumChars;
  return {std::min(natural.width(), least), natural.height()};
}

bool ElidedLabel::elided() const {
  const QRect room = contentsRect();
  // One line: line breaks in outside text are shown as blanks.
  const QString line = QString(text()).replace(QLatin1Char('\n'), QLatin1Char(' '));
  return fontMetrics().horizontalAdvance(line) > room.width() || text().contains(QLatin1Char('\n'));
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  updateToolTip();
}

void ElidedLabel::updateToolTip() {
  setToolTip(elided() ? text() : QString());
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QStyleOption option;
  option.initFrom(this);
  const QRect room = contentsRect();
  QString line = QString(text()).replace(QLatin1Char('\n'), QLatin1Char(' '));
  line = fontMetrics().elidedText(line, Qt::ElideRight, room.width());
  style()->drawItemText(&painter, room, static_cast<int>(alignment()), option.palette, isEnabled(),
                        line, foregroundRole());
}

}  // namespace brevakt::ui
