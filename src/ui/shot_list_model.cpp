#include "ui/shot_list_model.h"

#include <fmt/format.h>

#include <QCoreApplication>
#include <algorithm>
#include <iterator>

namespace brevakt::ui {

ShotListModel::ShotListModel(shottings::FloatList& list, QObject* parent)
    : QAbstractListModel(parent), list_(list) {
  const auto read = list_.rowsSince(0, 0, shown_, marks_);
  generation_ = read.generation;
  base_ = read.from;
  QPointer<ShotListModel> self(this);
  listener_ = list_.listen([self, posted = posted_] {
    // One posted call at a time: a burst of hits costs the interface one read of the list. The call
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

const shottings::ShotMark& ShotListModel::mark(int row) const {
  static const shottings::ShotMark none;
  return row >= 0 && static_cast<std::size_t>(row) < marks_.size()
             ? marks_[static_cast<std::size_t>(row)]
             : none;
}

void ShotListModel::refresh() {
  std::vector<double> values;
  std::vector<shottings::ShotMark> marks;
  const std::size_t end = base_ + shown_.size();
  const auto read = list_.rowsSince(generation_, end, values, marks);
  if (read.generation == generation_ && read.from == end) {
    // Rows that the full list dropped from its front go first, so that the view never holds more
    // rows than the list keeps; a selected row further down keeps its place among the rows.
    if (const std::size_t gone =
            std::min(read.dropped - std::min(read.dropped, base_), shown_.size());
        gone > 0) {
      beginRemoveRows({}, 0, static_cast<int>(gone) - 1);
      const auto n = static_cast<std::ptrdiff_t>(gone);
      shown_.erase(shown_.begin(), shown_.begin() + n);
      marks_.erase(marks_.begin(), marks_.begin() + n);
      base_ += gone;
      endRemoveRows();
    }
    if (values.empty()) return;
    const std::size_t rows = shown_.size();
    beginInsertRows({}, static_cast<int>(rows), static_cast<int>(rows + values.size()) - 1);
    shown_.insert(shown_.end(), values.begin(), values.end());
    marks_.insert(marks_.end(), std::make_move_iterator(marks.begin()),
                  std::make_move_iterator(marks.end()));
    endInsertRows();
    return;
  }
  beginResetModel();
  generation_ = read.generation;
  base_ = read.from;
  shown_ = std::move(values);
  marks_ = std::move(marks);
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
