#include "ui/picture_view.h"

#include <QImageReader>
#include <QPainter>

#include "ui/look.h"

namespace brevakt::ui {

PictureView::PictureView(QWidget* parent) : QWidget(parent) {
  setObjectName("picture");
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

bool PictureView::showFile(const QString& file, const QString& missingText) {
  QImage image;
  if (!file.isEmpty()) {
    QImageReader reader(file);
    reader.setAutoTransform(true);
    image = reader.read();  // a null image for a missing or broken file
  }
  image_ = std::move(image);
  message_ = image_.isNull() ? missingText : QString();
  scaled_ = {};
  update();
  return !image_.isNull();
}

void PictureView::showNothing() {
  image_ = {};
  message_.clear();
  scaled_ = {};
  update();
}

QRect PictureView::pictureRect() const {
  if (image_.isNull()) return {};
  const QSize fit = image_.size().scaled(size(), Qt::KeepAspectRatio);
  return {QPoint((width() - fit.width()) / 2, (height() - fit.height()) / 2), fit};
}

void PictureView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  scaled_ = {};
}

void PictureView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (!image_.isNull()) {
    const QRect at = pictureRect();
    if (at.isEmpty()) return;
    if (scaled_.isNull()) {
      const qreal ratio = devicePixelRatioF();
      scaled_ = QPixmap::fromImage(
          image_.scaled(at.size() * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation));
      scaled_.setDevicePixelRatio(ratio);
    }
    p.drawPixmap(at.topLeft(), scaled_);
    return;
  }
  if (message_.isEmpty()) return;
  p.setPen(theme::kDisabled);
  p.drawText(rect().adjusted(8, 8, -8, -8), Qt::AlignCenter | Qt::TextWordWrap, message_);
}

}  // namespace brevakt::ui
