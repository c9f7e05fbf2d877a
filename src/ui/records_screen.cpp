#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QSplitter>
#include <QStyle>
#include <QVBoxLayout>
#include <QWidget>
#include <optional>
#include <vector>

#include "ui/panels.h"
#include "ui/picture_view.h"
#include "ui/records_controller.h"
#include "ui/services.h"
#include "ui/shot_list_model.h"
#include "ui/shot_plot.h"
#include "ui/text_label.h"

namespace brevakt::ui {
namespace {

// Holds its divider at a share of the width, the middle at first, across resizes: a plain
// splitter hands out space by the widgets' minimum sizes first and drifts from the middle. A drag
// by the operator sets a new share.
class ShareSplitter : public QSplitter {
 public:
  ShareSplitter() : QSplitter(Qt::Horizontal) {
    connect(this, &QSplitter::splitterMoved, this, [this](int pos) {
      const int room = available();
      if (room > 0) share_ = static_cast<double>(pos) / room;
    });
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QSplitter::resizeEvent(event);
    const int room = available();
    const int first = static_cast<int>(share_ * room + 0.5);
    setSizes({first, room - first});
  }

 private:
  int available() const { return width() - handleWidth(); }

  double share_ = 0.5;
};

// The plot's figures, each a caption and its value: the value beside its caption where the room
// allows, under it otherwise. A value keeps its width from shot to shot (widened only for a longer
// text), so that a new shot repaints two labels and lays out nothing.
class Figures : public QWidget {
 public:
  explicit Figures(std::vector<std::pair<QLabel*, QLabel*>> rows) : rows_(std::move(rows)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    grid_ = new QGridLayout;
    grid_->setHorizontalSpacing(kSpacing);
    grid_->setVerticalSpacing(2);
    row->addStretch(1);
    row->addLayout(grid_);
    row->addStretch(1);
    arrange(true);
  }

  // Sets a value, widening its label when the text needs more room than it has.
  static void show(QLabel* value, const QString& text) {
    const int needed = value->fontMetrics().horizontalAdvance(text) + 2;
    if (needed > value->width()) value->setFixedWidth(needed);
    value->setText(text);
  }

  // Arranges the figures for a width.
  void fit(int width) {
    int captions = 0, values = 0;
    for (const auto& [caption, value] : rows_) {
      captions = std::max(captions, caption->sizeHint().width());
      values = std::max(values, value->width());
    }
    arrange(width >= captions + kSpacing + values);
  }

  QSize minimumSizeHint() const override {
    int widest = 0;
    for (const auto& [caption, value] : rows_)
      widest = std::max({widest, caption->sizeHint().width(), value->width()});
    return {widest, QWidget::minimumSizeHint().height()};
  }

 private:
  static constexpr int kSpacing = 12;

  void arrange(bool beside) {
    if (beside == beside_) return;
    beside_ = beside;
    int at = 0;
    for (const auto& [caption, value] : rows_) {
      grid_->removeWidget(caption);
      grid_->removeWidget(value);
      if (beside) {
        grid_->addWidget(caption, at, 0);
        grid_->addWidget(value, at++, 1);
      } else {
        grid_->addWidget(caption, at++, 0);
        grid_->addWidget(value, at++, 0);
      }
    }
    // The box around the grid keeps the grid's old size until told.
    layout()->invalidate();
  }

  std::vector<std::pair<QLabel*, QLabel*>> rows_;
  QGridLayout* grid_;
  std::optional<bool> beside_;
};

// The right side: the selected shot's detail row on top, its picture and the plot as two squares
// below it (side by side or one above the other, whichever gives the larger squares), the plot's
// figures under them, all of it in the middle of the room. Placed by hand: a box layout would share
// out the room between the squares and the rows around them instead of keeping the squares square.
class DetailColumn : public QWidget {
 public:
  DetailColumn(QWidget* detail, QWidget* picture, QWidget* plot, Figures* figures)
      : detail_(detail), picture_(picture), plot_(plot), figures_(figures) {
    for (QWidget* w : {detail, picture, plot, static_cast<QWidget*>(figures)}) w->setParent(this);
  }

  QSize minimumSizeHint() const override {
    return {std::max(figures_->minimumSizeHint().width(), 120),
            detail_->sizeHint().height() + figures_->sizeHint().height() + 2 * kGap + 120};
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    const int w = width();
    figures_->fit(w);
    const int top = detail_->sizeHint().height(), bottom = figures_->sizeHint().height();
    const int room = std::max(0, height() - top - bottom - 2 * kGap);
    const int across = std::min((w - kGap) / 2, room);
    const int stacked = std::min(w, (room - kGap) / 2);
    const bool sideBySide = across >= stacked;
    const int side = std::max(0, sideBySide ? across : stacked);
    const QSize pair = sideBySide ? QSize(2 * side + kGap, side) : QSize(side, 2 * side + kGap);
    int y = std::max(0, (height() - top - pair.height() - bottom - 2 * kGap) / 2);
    detail_->setGeometry(0, y, w, top);
    y += top + kGap;
    const int x = (w - pair.width()) / 2;
    picture_->setGeometry(x, y, side, side);
    if (sideBySide) {
      plot_->setGeometry(x + side + kGap, y, side, side);
    } else {
      plot_->setGeometry(x, y + side + kGap, side, side);
    }
    y += pair.height() + kGap;
    figures_->setGeometry(0, y, w, bottom);
  }

 private:
  static constexpr int kGap = 8;
  QWidget* detail_;
  QWidget* picture_;
  QWidget* plot_;
  Figures* figures_;
};

}  // namespace

QWidget* targetScreen(Services& s, QWidget*) {
  auto* root = new QWidget;
  auto* controller = new RecordsController(s.shared.dataList, s.tr("SelectItem"), s.workDir, root);

  auto* left = new QWidget;
  auto* list = new QListView;
  list->setObjectName("records");
  // Rows of one height let the view place ten thousand rows without measuring each.
  list->setUniformItemSizes(true);
  // Smooth under a finger, and the view need not work out page steps item by item.
  list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // A full list drops its oldest rows. When the shot looked at is among them nothing is selected,
  // rather than the row after them, where the view would move its selection: connected before
  // the view takes the model, so that this runs first.
  QObject::connect(
      controller->model(), &QAbstractItemModel::rowsAboutToBeRemoved, list,
      [list](const QModelIndex&, int first, int last) {
        const QModelIndexList rows = list->selectionModel()->selectedRows();
        if (!rows.isEmpty() && rows.first().row() >= first && rows.first().row() <= last)
          list->selectionModel()->clear();
      });
  list->setModel(controller->model());
  auto* clear = new QPushButton(s.tr("Clear"));
  clear->setObjectName("clear");
  auto* leftLayout = new QVBoxLayout(left);
  leftLayout->setContentsMargins(0, 0, 0, 0);
  leftLayout->addWidget(list, 1);
  leftLayout->addWidget(clear);

  // The selected shot's value on top, its verification picture and the plot of every shot below.
  auto* icon = plainLabel();
  icon->setObjectName("documentIcon");
  auto* detail = plainLabel(controller->detail());
  detail->setObjectName("detail");
  auto* detailRow = new QWidget;
  auto* detailLayout = new QHBoxLayout(detailRow);
  detailLayout->setContentsMargins(0, 0, 0, 0);
  detailLayout->addStretch(1);
  detailLayout->addWidget(icon);
  detailLayout->addWidget(detail);
  detailLayout->addStretch(1);

  auto* picture = new PictureView;
  auto* plot = new ShotPlot(controller->model());
  auto* mean = plainLabel();
  mean->setObjectName("meanPoint");
  auto* group = plainLabel();
  group->setObjectName("groupSize");
  // Wide enough for the figures of any shot on a face.
  for (auto [label, longest] : {std::pair{mean, meanText(ShotGroup::Point{-88.8, -88.8})},
                                std::pair{group, groupText(188.8)}}) {
    label->setFixedSize(label->fontMetrics().horizontalAdvance(longest) + 2,
                        label->sizeHint().height());
  }
  auto* figures = new Figures(
      {{plainLabel(s.tr("MeanPointOfImpact")), mean}, {plainLabel(s.tr("GroupSize")), group}});

  auto* right = new DetailColumn(detailRow, picture, plot, figures);
  right->setObjectName("detailArea");

  auto* split = new ShareSplitter;
  split->setChildrenCollapsible(false);
  split->addWidget(left);
  split->addWidget(right);
  auto* rootLayout = new QHBoxLayout(root);
  rootLayout->addWidget(split);

  const int iconSize = root->style()->pixelMetric(QStyle::PM_LargeIconSize);
  const QPixmap document =
      QIcon::fromTheme("document", root->style()->standardIcon(QStyle::SP_FileIcon))
          .pixmap(iconSize, iconSize);

  QObject::connect(list->selectionModel(), &QItemSelectionModel::selectionChanged, controller,
                   [list, controller] {
                     const QModelIndexList rows = list->selectionModel()->selectedRows();
                     controller->select(rows.isEmpty() ? -1 : rows.first().row());
                   });
  QObject::connect(controller, &RecordsController::selectedRowChanged, list, [list](int row) {
    if (row < 0) {
      list->clearSelection();
      return;
    }
    const QModelIndex index = list->model()->index(row, 0);
    list->setCurrentIndex(index);
    list->scrollTo(index);
  });
  QObject::connect(controller, &RecordsController::detailChanged, detail, &QLabel::setText);
  QObject::connect(controller, &RecordsController::documentShownChanged, icon,
                   [icon, document](bool shown) { icon->setPixmap(shown ? document : QPixmap()); });
  QObject::connect(clear, &QPushButton::clicked, controller, &RecordsController::clear);

  QObject::connect(controller, &RecordsController::selectedRowChanged, plot,
                   &ShotPlot::setSelectedRow);
  auto showFigures = [plot, mean, group] {
    Figures::show(mean, meanText(plot->group().mean()));
    Figures::show(group, groupText(plot->group().size()));
  };
  QObject::connect(plot, &ShotPlot::groupChanged, mean, showFigures);
  showFigures();
  // The message for a row without a verification picture (or one since removed), nothing while
  // no row is selected. A row's picture never changes, so a new row is the only cue.
  auto showPicture = [picture, controller, missing = s.tr("NoPicture")] {
    if (controller->selectedRow() < 0) {
      picture->showNothing();
    } else {
      picture->showFile(controller->pictureFile(), missing);
    }
  };
  QObject::connect(controller, &RecordsController::selectedRowChanged, picture, showPicture);

  controller->selectLast();
  return root;
}

}  // namespace brevakt::ui
