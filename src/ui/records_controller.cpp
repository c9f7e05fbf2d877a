#include "ui/records_controller.h"

#include "ui/shot_list_model.h"

namespace brevakt::ui {

RecordsController::RecordsController(shottings::FloatList& list, QString selectHint,
                                     std::filesystem::path workDir, QObject* parent)
    : QObject(parent),
      list_(list),
      model_(new ShotListModel(list, this)),
      hint_(std::move(selectHint)),
      workDir_(std::move(workDir)),
      detail_(hint_) {
  // A reset replaces the rows, so the value looked at may be gone; the item selection model drops
  // its selection on a reset without telling anyone.
  connect(model_, &QAbstractItemModel::modelReset, this, [this] { select(-1); });
  // Rows leave only from the front, when the list is full. The row looked at moves up with its
  // shot, as the list view's selection and the plot do; its value and picture stay the same.
  connect(model_, &QAbstractItemModel::rowsRemoved, this,
          [this](const QModelIndex&, int, int last) {
            if (selected_ < 0) return;
            if (selected_ <= last) {
              select(-1);
            } else {
              selected_ -= last + 1;
            }
          });
}

void RecordsController::select(int row) {
  if (row < 0 || row >= model_->rowCount()) row = -1;
  const int before = selected_;
  const QString detailBefore = detail_;
  const QString pictureBefore = pictureFile_;
  selected_ = row;
  detail_ = row < 0 ? hint_ : ShotListModel::oneDecimal(model_->value(row));
  const std::string& picture = model_->mark(row).picture;
  pictureFile_ =
      picture.empty() ? QString() : QString::fromStdString((workDir_ / picture).string());
  // Every value is in place before the first signal, so a slot may read any of them.
  if (selected_ != before) emit selectedRowChanged(selected_);
  if (detail_ != detailBefore) emit detailChanged(detail_);
  if ((before >= 0) != (selected_ >= 0)) emit documentShownChanged(selected_ >= 0);
  if (pictureFile_ != pictureBefore) emit pictureFileChanged(pictureFile_);
}

void RecordsController::selectLast() {
  select(model_->rowCount() - 1);
}

void RecordsController::clear() {
  list_.clear();
  model_->refresh();
}

}  // namespace brevakt::ui
