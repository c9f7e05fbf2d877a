#pragma once

#include <QPixmap>
#include <QWidget>
#include <optional>
#include <vector>

#include "ui/shot_group.h"

namespace brevakt::ui {

class ShotListModel;

// The face of one shot type in millimetres, with the rings where the score changes (as the
// verification pictures draw them) and the dark aiming mark at the size the centre detection
// measures the ring width from.
struct Face {
  bool pistol = false;
  std::vector<float>
      edgesMm{};  // from the centre outwards: rifle, the 10.9 zone then rings 10 to 1
  float markRadiusMm = 0;
  // The outer edge of ring 1.
  float outerMm() const { return edgesMm.empty() ? 0 : edgesMm.back(); }
};
Face faceOf(bool pistol);

// "x 1.2 mm, y -0.8 mm" for the mean point of impact, "12.3 mm" for the group size; "-" for absent.
QString meanText(const std::optional<ShotGroup::Point>& mean);
QString groupText(const std::optional<double>& size);

// The shots of the records list on the face of the current shot type (that of the newest row that
// names one; rifle while none does), drawn to scale from their marks, x to the right and y down as
// the camera and the verification pictures show them. Rows without a position (a miss) are left
// out. The selected shot is ringed, the newest is drawn in a colour of its own, and a cross marks
// the mean point of impact.
//
// Follows the model's inserts and resets; an insert draws only the new shots into a picture of the
// face kept between paints, so a shot costs the same with ten thousand on the face as with ten.
// User-interface thread only.
class ShotPlot : public QWidget {
  Q_OBJECT

 public:
  explicit ShotPlot(const ShotListModel* model, QWidget* parent = nullptr);

  const ShotGroup& group() const { return group_; }
  bool pistol() const { return face_.pistol; }
  // The newest row with a position, -1 for none.
  int latestRow() const { return latestRow_; }
  int selectedRow() const { return selectedRow_; }
  // Where a point of the face lies on the widget.
  QPointF toWidget(double xMm, double yMm) const;
  double pixelsPerMm() const;
  // The radius of a shot's dot, and of the ring around the selected one.
  double dotRadius() const;
  double ringRadius() const;

  QSize sizeHint() const override { return {260, 260}; }
  QSize minimumSizeHint() const override { return {120, 120}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return width; }

 public slots:
  // -1 for none.
  void setSelectedRow(int row);

 signals:
  // The shots on the face, and with them the mean and the group size, changed.
  void groupChanged();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void rebuild();
  void addRows(int first, int last);
  // The newest row's shot type, looked for backwards from row.
  bool pistolAt(int row) const;
  bool positionOf(int row, QPointF& mm) const;
  void drawFace(QPainter& p) const;
  void drawShot(QPainter& p, QPointF mm, const QColor& fill, double radius) const;
  // Puts a plain shot onto the face's picture.
  void stamp(QPainter& p, QPointF mm);
  // What a shot (with the selection's ring) and the mean's cross cover.
  QRect shotRect(QPointF mm) const;
  QRect meanRect() const;
  double meanArm() const;

  const ShotListModel* model_;
  Face face_;
  ShotGroup group_;
  int latestRow_ = -1;
  int selectedRow_ = -1;
  // The face with every shot in the plain colour; null until painted at the widget's size.
  QPixmap layer_;
  QPixmap dot_;                // a plain shot
  std::vector<bool> stamped_;  // the pixels of the layer a shot is centred on
};

}  // namespace brevakt::ui
