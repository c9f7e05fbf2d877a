#pragma once

#include <QImage>
#include <QPixmap>
#include <QString>
#include <QWidget>

namespace brevakt::ui {

// A picture scaled to fit the widget with its aspect kept, or a short message in its place.
// User-interface thread only.
class PictureView : public QWidget {
  Q_OBJECT

 public:
  explicit PictureView(QWidget* parent = nullptr);

  // Reads the picture from file; when there is none to read (empty name, missing, unreadable),
  // shows missingText instead. Returns whether a picture is shown.
  bool showFile(const QString& file, const QString& missingText);
  // Shows nothing at all.
  void showNothing();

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
};

}  // namespace brevakt::ui
