#pragma once

#include <QImage>
#include <QPixmap>
#include <QString>
#include <QWidget>

namespace brevakt::ui {

// A picture scaled to fit the widget with its aspect kept, or a short message in its place.
// User-interface thread only; the file is read and decoded on a thread of the pool, so a large,
// slow or odd file never holds the touch screen up.
class PictureView : public QWidget {
  Q_OBJECT

 public:
  explicit PictureView(QWidget* parent = nullptr);

  // Reads the picture from file and shows it once it is decoded; when there is none to read
  // (empty name, missing, not a regular file, unreadable), shows missingText instead. Meanwhile
  // nothing is shown. A later call or showNothing wins over a decoding still under way.
  void showFile(const QString& file, const QString& missingText);
  // Shows nothing at all.
  void showNothing();

  // A picture is being read for showFile.
  bool loading() const { return loading_; }
  bool hasPicture() const { return !image_.isNull(); }
  QSize pictureSize() const { return image_.size(); }
  QString message() const { return message_; }
  // Where the picture lies in the widget; empty without one.
  QRect pictureRect() const;

  QSize sizeHint() const override { return {260, 260}; }
  QSize minimumSizeHint() const override { return {120, 120}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return width; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QImage image_;
  QPixmap scaled_;  // image_ at pictureRect's size, made on the first paint after a change
  QString message_;
  bool loading_ = false;
  // Counts requests, so that only the answer to the last one is shown.
  int request_ = 0;
};

}  // namespace brevakt::ui
