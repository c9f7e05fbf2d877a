#pragma once

#include <QLabel>
#include <QString>

// Labels for texts this program does not write itself: files, preferences, script output, IDs.
// They are always plain text: a stored "<img src=...>" must not make the label load a file, nor
// "<h2>" turn a value into a heading.
namespace brevakt::ui {

// A plain-text label, named for tests and style sheets when name is given.
QLabel* plainLabel(const QString& text = {}, const char* name = nullptr);

// A plain-text label that never asks for more width than the room it gets: a text too long for
// it ends in "…" and the whole text is its tooltip. User-interface thread only.
class ElidedLabel : public QLabel {
  Q_OBJECT
 public:
  explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);

  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;
  // The full text, also when it is shown cut.
  using QLabel::text;
  // Whether the text is shown cut at the current width.
  bool elided() const;

 public slots:
  void setText(const QString& text);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void updateToolTip();
};

}  // namespace brevakt::ui
