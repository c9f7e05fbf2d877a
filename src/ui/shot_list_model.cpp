#include "ui/shot_list_model.h"

#include <fmt/format.h>

#include <QCoreApplication>
#include <cstring>

namespace brevakt::ui {

ShotListModel::ShotListModel(shottings::FloatList& list, QObject* parent)
    : QAbstractListModel(parent), list_(list), shown_(list.snapshot()) {
  QPointer<ShotListModel> self(this);
  listener_ = list_.listen([self, posted = posted_] {
    // One posted call at a time: a burst of hits costs the interface one comparison. The call
    // goes through the application object, which outlives every screen, because this model may
    // be destroyed while the listener runs.
    auto* app = QCoreApplication::instance();
    if (app == nullptr || posted->exchange(true)) return;
    QMetaObject::invokeMethod(
        app,
        [self, posted] {
          // Cleared before the list is read, so that a change made from here on posts again.
          posted->store(false);
          if (self) self->refresh();
        },
        Qt::QueuedConnection);
  });
}

ShotListModel::~ShotListModel() {
  list_.unlisten(listener_);
}

QModelIndex ShotListModel::index(int row, int column, const QModelIndex& parent) const {
  if (row < 0 || column != 0 || parent.isValid() || static_cast<std::size_t>(row) >= shown_.size())
    return {};
  return createIndex(row, column);
}

int ShotListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(shown_.size());
}

QVariant ShotListModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole || !checkIndex(index, CheckIndexOption::IndexIsValid)) return {};
  return rowText(shown_[static_cast<std::size_t>(index.row())]);
}

double ShotListModel::value(int row) const {
  return row >= 0 && static_cast<std::size_t>(row) < shown_.size()
             ? shown_[static_cast<std::size_t>(row)]
             : 0.0;
}

void ShotListModel::refresh() {
  std::vector<double> now = list_.snapshot();
  const std::size_t rows = shown_.size();
  // Compared as bytes: a NaN row must not look changed on every delivery.
  const bool grown = now.size() >= rows && (rows == 0 || std::memcmp(now.data(), shown_.data(),
                                                                     rows * sizeof(double)) == 0);
  if (grown) {
    if (now.size() == rows) return;
    beginInsertRows({}, static_cast<int>(rows), static_cast<int>(now.size()) - 1);
    shown_ = std::move(now);
    endInsertRows();
    return;
  }
  beginResetModel();
  shown_ = std::move(now);
  endResetModel();
}

QString ShotListModel::oneDecimal(double value) {
  // fmt rounds the exact binary value, as printf does; Qt's own formatting rounds ties up.
  return QString::fromStdString(fmt::format("{:.1f}", value));
}

QString ShotListModel::rowText(double value) {
  return QStringLiteral("Result: ") + oneDecimal(value);
}

}  // namespace brevakt::ui
