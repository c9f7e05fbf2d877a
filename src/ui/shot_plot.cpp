#include "ui/shot_plot.h"

#include <fmt/format.h>

#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <algorithm>
#include <cmath>

#include "detect/center.h"
#include "detect/scoring.h"
#include "ui/look.h"
#include "ui/shot_list_model.h"

namespace brevakt::ui {
namespace {

// Ring widths on the faces: a rifle ring is 2.5 mm wide, a pistol ring 8 mm.
constexpr float kRifleRingMm = 2.5f;
constexpr float kPistolRingMm = 8.0f;
// The card around ring 1, as a share of its radius.
constexpr double kCardMargin = 1.06;
// A shot is drawn as the hole a 4.5 mm pellet leaves, as on the face and in the picture, but never
// so small that it cannot be seen.
constexpr double kPelletRadiusMm = 2.25;
constexpr double kSmallestDot = 3;

// One decimal as printf gives it, without a minus sign on a value that rounds to zero.
std::string oneDecimal(double v) {
  std::string text = fmt::format("{:.1f}", v);
  if (text == "-0.0") text = "0.0";
  return text;
}

}  // namespace

Face faceOf(bool pistol) {
  const std::string type = pistol ? "Pistol" : "Rifle";
  const float ring = pistol ? kPistolRingMm : kRifleRingMm;
  // The same proportions the centre detection takes the ring width from the mark's radius with.
  const detect::RingGeometry unit = detect::ringGeometry(1.0f, type);
  const float point = ring * unit.centerPoint / unit.centerFrame;
  return {.pistol = pistol,
          .edgesMm = detect::ringEdges(point, ring, type),
          .markRadiusMm = ring / unit.centerFrame};
}

QString meanText(const std::optional<ShotGroup::Point>& mean) {
  if (!mean) return QStringLiteral("-");
  return QString::fromStdString(
      fmt::format("x {} mm, y {} mm", oneDecimal(mean->x), oneDecimal(mean->y)));
}

QString groupText(const std::optional<double>& size) {
  if (!size) return QStringLiteral("-");
  return QString::fromStdString(fmt::format("{} mm", oneDecimal(*size)));
}

ShotPlot::ShotPlot(const ShotListModel* model, QWidget* parent)
    : QWidget(parent), model_(model), face_(faceOf(false)) {
  setObjectName("shotPlot");
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  // Every pixel comes from the face's picture: nothing underneath needs painting first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  connect(model_, &QAbstractItemModel::rowsInserted, this,
          [this](const QModelIndex&, int first, int last) { addRows(first, last); });
  connect(model_, &QAbstractItemModel::modelReset, this, &ShotPlot::rebuild);
  // Rows leave only from the front, when the records are full: the selected shot moves up with
  // them.
  connect(model_, &QAbstractItemModel::rowsRemoved, this,
          [this](const QModelIndex&, int, int last) {
            selectedRow_ = selectedRow_ > last ? selectedRow_ - (last + 1) : -1;
            rebuild();
          });
  rebuild();
}

double ShotPlot::pixelsPerMm() const {
  const double half = std::min(width(), height()) / 2.0 - 1;
  return std::max(half, 1.0) / (face_.outerMm() * kCardMargin);
}

QPointF ShotPlot::toWidget(double xMm, double yMm) const {
  const double scale = pixelsPerMm();
  return {width() / 2.0 + xMm * scale, height() / 2.0 + yMm * scale};
}

double ShotPlot::dotRadius() const {
  return std::max(kSmallestDot, kPelletRadiusMm * pixelsPerMm());
}

double ShotPlot::ringRadius() const {
  return dotRadius() + 4;
}

void ShotPlot::setSelectedRow(int row) {
  if (row == selectedRow_) return;
  selectedRow_ = row;
  update();
}

bool ShotPlot::positionOf(int row, QPointF& mm) const {
  const shottings::ShotMark& mark = model_->mark(row);
  if (!mark.xMm || !mark.yMm || !std::isfinite(*mark.xMm) || !std::isfinite(*mark.yMm))
    return false;
  mm = {*mark.xMm, *mark.yMm};
  return true;
}

bool ShotPlot::pistolAt(int row) const {
  for (; row >= 0; --row) {
    const std::string& type = model_->mark(row).shotType;
    if (!type.empty()) return type == "Pistol";
  }
  return false;
}

void ShotPlot::rebuild() {
  group_.clear();
  latestRow_ = -1;
  std::vector<ShotGroup::Point> points;
  const int rows = model_->rowCount();
  points.reserve(static_cast<std::size_t>(rows));
  for (int row = 0; row < rows; ++row) {
    QPointF mm;
    if (!positionOf(row, mm)) continue;
    points.push_back({mm.x(), mm.y()});
    latestRow_ = row;
  }
  group_.add(points);
  face_ = faceOf(pistolAt(rows - 1));
  layer_ = {};
  update();
  emit groupChanged();
}

void ShotPlot::addRows(int first, int last) {
  // Only what changes is painted again: the new shots, the one that was newest until now and the
  // mean's cross where it was and where it is.
  QRegion changed = meanRect();
  QPointF mm;
  if (latestRow_ >= 0 && positionOf(latestRow_, mm)) changed += shotRect(mm);
  std::vector<ShotGroup::Point> points;
  std::vector<QPointF> added;
  for (int row = first; row <= last; ++row) {
    if (!positionOf(row, mm)) continue;
    points.push_back({mm.x(), mm.y()});
    added.push_back(mm);
    latestRow_ = row;
  }
  group_.add(points);
  const bool pistol = pistolAt(last);
  if (pistol != face_.pistol) {
    face_ = faceOf(pistol);
    layer_ = {};
  }
  constexpr std::size_t kFewShots = 16;  // beyond this, one paint of everything is cheaper
  if (layer_.isNull() || added.size() > kFewShots) {
    if (!layer_.isNull()) {
      QPainter p(&layer_);
      for (const QPointF& shot : added) stamp(p, shot);
    }
    update();
  } else if (!added.empty()) {
    QPainter p(&layer_);
    for (const QPointF& shot : added) {
      stamp(p, shot);
      changed += shotRect(shot);
    }
    changed += meanRect();
    update(changed);
  }
  emit groupChanged();
}

void ShotPlot::stamp(QPainter& p, QPointF mm) {
  const QPointF at = toWidget(mm.x(), mm.y());
  const QPoint pixel(static_cast<int>(std::floor(at.x())), static_cast<int>(std::floor(at.y())));
  // Thousands of shots share a few hundred pixels; one dot on a pixel shows as much as ten.
  if (pixel.x() >= 0 && pixel.y() >= 0 && pixel.x() < width() && pixel.y() < height()) {
    const auto index = static_cast<std::size_t>(pixel.y()) * static_cast<std::size_t>(width()) +
                       static_cast<std::size_t>(pixel.x());
    if (stamped_[index]) return;
    stamped_[index] = true;
  }
  const int half = static_cast<int>(std::lround(dot_.deviceIndependentSize().width())) / 2;
  p.drawPixmap(pixel - QPoint(half, half), dot_);
}

QRect ShotPlot::shotRect(QPointF mm) const {
  const QPointF at = toWidget(mm.x(), mm.y());
  const double reach = ringRadius() + 4;
  return QRectF(at.x() - reach, at.y() - reach, 2 * reach, 2 * reach).toAlignedRect();
}

QRect ShotPlot::meanRect() const {
  const auto mean = group_.mean();
  if (!mean || group_.count() < 2) return {};
  const QPointF at = toWidget(mean->x, mean->y);
  const double reach = meanArm() + 4;
  return QRectF(at.x() - reach, at.y() - reach, 2 * reach, 2 * reach).toAlignedRect();
}

double ShotPlot::meanArm() const {
  return std::max(6.0, dotRadius() * 0.8);
}

void ShotPlot::drawShot(QPainter& p, QPointF mm, const QColor& fill, double radius) const {
  p.setPen(QPen(theme::kBase, 1));
  p.setBrush(fill);
  const QPointF at = toWidget(mm.x(), mm.y());
  p.drawEllipse(at, radius, radius);
}

void ShotPlot::drawFace(QPainter& p) const {
  const double scale = pixelsPerMm();
  const QPointF centre(width() / 2.0, height() / 2.0);
  const double card = face_.outerMm() * kCardMargin * scale;
  p.setPen(Qt::NoPen);
  p.setBrush(theme::kText);
  p.drawRoundedRect(QRectF(centre.x() - card, centre.y() - card, 2 * card, 2 * card), 4, 4);
  const double mark = face_.markRadiusMm * scale;
  p.setBrush(theme::kBase);
  p.drawEllipse(centre, mark, mark);

  p.setBrush(Qt::NoBrush);
  const QColor onCard = theme::kWindow, onMark = theme::kDisabled;
  for (const float edge : face_.edgesMm) {
    const double r = edge * scale;
    p.setPen(QPen(r < mark - 0.5 ? onMark : onCard, 1));
    p.drawEllipse(centre, r, r);
  }

  // Ring numbers along the horizontal line, where a ring is wide enough to hold one; the inner
  // rings are left without, as on a printed face.
  QFont font = p.font();
  const double ringWidth = (face_.pistol ? kPistolRingMm : kRifleRingMm) * scale;
  font.setPixelSize(std::max(1, static_cast<int>(ringWidth * 0.6)));
  if (ringWidth < 11) return;
  p.setFont(font);
  const std::size_t n = face_.edgesMm.size();
  for (int ring = 1; ring <= 8; ++ring) {
    // Ring k's outer edge is the k-th edge counted from outside.
    const std::size_t outer = n - static_cast<std::size_t>(ring);
    const double outerR = face_.edgesMm[outer] * scale;
    const double innerR = outer > 0 ? face_.edgesMm[outer - 1] * scale : 0;
    const double middle = (outerR + innerR) / 2;
    p.setPen(middle < mark ? onMark : onCard);
    for (const int side : {-1, 1}) {
      const QRectF box(centre.x() + side * middle - ringWidth / 2, centre.y() - ringWidth / 2,
                       ringWidth, ringWidth);
      p.drawText(box, Qt::AlignCenter, QString::number(ring));
    }
  }
}

void ShotPlot::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layer_ = {};
}

void ShotPlot::paintEvent(QPaintEvent*) {
  if (layer_.isNull() && width() > 0 && height() > 0) {
    const qreal ratio = devicePixelRatioF();
    layer_ = QPixmap(size() * ratio);
    layer_.setDevicePixelRatio(ratio);
    layer_.fill(palette().color(QPalette::Window));
    QPainter p(&layer_);
    p.setRenderHint(QPainter::Antialiasing);
    drawFace(p);
    // The plain dot, drawn once with its edge smoothed and then stamped for every shot: an
    // ellipse drawn ten thousand times takes the better part of a second.
    const double radius = dotRadius();
    const int side = 2 * static_cast<int>(std::ceil(radius + 1)) + 1;
    dot_ = QPixmap(QSize(side, side) * ratio);
    dot_.setDevicePixelRatio(ratio);
    dot_.fill(Qt::transparent);
    {
      QPainter d(&dot_);
      d.setRenderHint(QPainter::Antialiasing);
      d.setPen(QPen(theme::kBase, 1));
      d.setBrush(theme::kAccent);
      d.drawEllipse(QPointF(side / 2.0, side / 2.0), radius, radius);
    }
    stamped_.assign(static_cast<std::size_t>(width()) * static_cast<std::size_t>(height()), false);
    const int rows = model_->rowCount();
    QPointF mm;
    for (int row = 0; row < rows; ++row) {
      if (positionOf(row, mm)) stamp(p, mm);
    }
  }
  QPainter p(this);
  p.drawPixmap(0, 0, layer_);
  p.setRenderHint(QPainter::Antialiasing);
  const double radius = dotRadius();
  QPointF mm;
  if (latestRow_ >= 0 && positionOf(latestRow_, mm)) drawShot(p, mm, theme::kFresh, radius);
  if (selectedRow_ >= 0 && positionOf(selectedRow_, mm)) {
    drawShot(p, mm, selectedRow_ == latestRow_ ? theme::kFresh : theme::kAccent, radius);
    // White inside black: the ring reads on the card and on the mark alike.
    const QPointF at = toWidget(mm.x(), mm.y());
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(theme::kBase, 4));
    p.drawEllipse(at, ringRadius(), ringRadius());
    p.setPen(QPen(Qt::white, 2));
    p.drawEllipse(at, ringRadius(), ringRadius());
  }
  // The mean point of impact over everything, as it may lie under a shot.
  if (const auto mean = group_.mean(); mean && group_.count() > 1) {
    const QPointF at = toWidget(mean->x, mean->y);
    const double arm = meanArm();
    for (const auto& [colour, width] :
         {std::pair{theme::kBase, 4}, std::pair{theme::kBrightText, 2}}) {
      p.setPen(QPen(colour, width, Qt::SolidLine, Qt::FlatCap));
      p.drawLine(at - QPointF(arm, 0), at + QPointF(arm, 0));
      p.drawLine(at - QPointF(0, arm), at + QPointF(0, arm));
    }
  }
}

}  // namespace brevakt::ui
