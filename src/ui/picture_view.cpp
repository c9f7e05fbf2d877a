/*
 * Decodes a picture file on a pool thread and paints it centred, or a message in its place. Each
 * request takes a number that travels with its decoding, and an answer whose number is out of date
 * is dropped. The image is kept at full size; painting makes a scaled pixmap from it and reuses
 * that until the image or the widget's size changes.
 */
#include "ui/picture_view.h"

#include <QFileInfo>
#include <QFutureWatcher>
#include <QImageReader>
#include <QPainter>
#include <QtConcurrent/QtConcurrent>
#include <mutex>

#include "ui/look.h"

namespace brevakt::ui {

PictureView::PictureView(QWidget* parent) : QWidget(parent) {
  setObjectName("picture");
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

namespace {

// The decoded picture, handed from the pool's thread under a lock of the standard library so
// that the thread sanitizer sees the hand-over.
struct Decoded {
  std::mutex mutex;
  QImage image;
};

}  // namespace

void PictureView::showFile(const QString& file, const QString& missingText) {
  showNothing();
  // showNothing has already raised the count once, so it goes from 4 to 6, say; only equality is
  // tested later.
  const int request = ++request_;
  loading_ = true;
  auto decoded = std::make_shared<Decoded>();
  auto* watcher = new QFutureWatcher<void>(this);
  connect(watcher, &QFutureWatcher<void>::finished, this,
          [this, watcher, decoded, request, missingText] {
            // Comes before the check below, so that a dropped answer frees its watcher too.
            watcher->deleteLater();
            if (request != request_) return;
            std::lock_guard lock(decoded->mutex);
            image_ = std::move(decoded->image);
            message_ = image_.isNull() ? missingText : QString();
            loading_ = false;
            scaled_ = {};
            update();
          });
  // Set after the connection, so a quick decoding cannot finish unheard. The task holds no pointer
  // to the widget and may outlive it.
  watcher->setFuture(QtConcurrent::run([file, decoded] {
    QImage image;
    // A pipe or a device under the picture's name would never end the read.
    if (!file.isEmpty() && QFileInfo(file).isFile()) {
      QImageReader reader(file);
      reader.setAutoTransform(true);
      image = reader.read();  // a null image for a missing or broken file
    }
    std::lock_guard lock(decoded->mutex);
    decoded->image = std::move(image);
  }));
}

void PictureView::showNothing() {
  ++request_;
  loading_ = false;
  image_ = {};
  message_.clear();
  scaled_ = {};
  update();
}

QRect PictureView::pictureRect() const {
  if (image_.isNull()) return {};
  // A 400x200 image in a 300x300 widget gives 300x150, placed at (0, 75).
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
      // Scaled in device pixels to stay sharp: at ratio 2, a 300x150 rectangle gets a 600x300
      // pixmap, still drawn as 300x150.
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
