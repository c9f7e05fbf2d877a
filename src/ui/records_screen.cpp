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
#include "ui/records_controller.h"
#include "ui/services.h"
#include "ui/shot_list_model.h"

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

}  // namespace

QWidget* targetScreen(Services& s, QWidget*) {
  auto* root = new QWidget;
  auto* controller = new RecordsController(s.shared.dataList, s.tr("SelectItem"), root);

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

  // The detail sits in a column of its own so that more views of the selected shot can be
  // stacked above and below it.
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
  auto* rightLayout = new QVBoxLayout(right);
  rightLayout->addStretch(1);
  rightLayout->addLayout(detailRow);
  rightLayout->addStretch(1);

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

  controller->selectLast();
  return root;
}

}  // namespace brevakt::ui
