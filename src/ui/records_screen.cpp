#include <QBoxLayout>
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

#include "ui/panels.h"
#include "ui/picture_view.h"
#include "ui/records_controller.h"
#include "ui/services.h"
#include "ui/shot_list_model.h"
#include "ui/shot_plot.h"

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

// Two square views side by side while the room is wider than tall, one above the other otherwise:
// each gets the larger square either way.
class SquarePair : public QWidget {
 public:
  SquarePair(QWidget* first, QWidget* second) {
    box_ = new QBoxLayout(QBoxLayout::LeftToRight, this);
    box_->setContentsMargins(0, 0, 0, 0);
    box_->addWidget(first, 1);
    box_->addWidget(second, 1);
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    box_->setDirection(width() >= height() ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
  }

 private:
  QBoxLayout* box_;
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
  list->setModel(controller->model());
  auto* clear = new QPushButton(s.tr("Clear"));
  clear->setObjectName("clear");
  auto* leftLayout = new QVBoxLayout(left);
  leftLayout->setContentsMargins(0, 0, 0, 0);
  leftLayout->addWidget(list, 1);
  leftLayout->addWidget(clear);

  // The selected shot's value on top, its verification picture and the plot of every shot below.
  auto* right = new QWidget;
  right->setObjectName("detailArea");
  auto* icon = new QLabel;
  icon->setObjectName("documentIcon");
  auto* detail = new QLabel(controller->detail());
  detail->setObjectName("detail");
  auto* detailRow = new QHBoxLayout;
  detailRow->addStretch(1);
  detailRow->addWidget(icon);
  detailRow->addWidget(detail);
  detailRow->addStretch(1);

  auto* picture = new PictureView;
  auto* plot = new ShotPlot(controller->model());
  auto* mean = new QLabel;
  mean->setObjectName("meanPoint");
  auto* group = new QLabel;
  group->setObjectName("groupSize");
  auto* figures = new QGridLayout;
  figures->setColumnStretch(1, 1);
  figures->addWidget(new QLabel(s.tr("MeanPointOfImpact")), 0, 0);
  figures->addWidget(mean, 0, 1);
  figures->addWidget(new QLabel(s.tr("GroupSize")), 1, 0);
  figures->addWidget(group, 1, 1);

  auto* rightLayout = new QVBoxLayout(right);
  rightLayout->setContentsMargins(0, 0, 0, 0);
  rightLayout->addLayout(detailRow);
  rightLayout->addWidget(new SquarePair(picture, plot), 1);
  rightLayout->addLayout(figures);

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
    mean->setText(meanText(plot->group().mean()));
    group->setText(groupText(plot->group().size()));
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
