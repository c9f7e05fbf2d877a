#pragma once

#include <QAbstractListModel>
#include <QPointer>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "shottings/values.h"

namespace brevakt::ui {

// The shot records as rows of a list view: one row per value, reading "Result: %0.1f".
//
// Threads: made, read and destroyed on the user-interface thread. The list's listener runs on
// whichever thread changed the list (the camera loop for a hit); it only posts a call to this
// thread, and several changes before that call runs are taken in one go.
//
// The list reports that it changed, not how, so each delivery asks the list for what it has beyond
// the rows shown: while no clear came in between, the new values become rows inserted at the end
// (the view keeps its selection and scroll position) and the rows that a full list dropped are
// removed from the front; after a clear the rows are reset. The view
// reads a copy held here, never the shared list, so the rows never change under it between two
// deliveries. Each row keeps its shot's mark (position on the face, verification picture).
class ShotListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  explicit ShotListModel(shottings::FloatList& list, QObject* parent = nullptr);
  ~ShotListModel() override;

  // The list view asks for the index of every row each time it lays out; this skips the generic
  // checks through the virtual row and column counts.
  QModelIndex index(int row, int column = 0, const QModelIndex& parent = {}) const override;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

  // The value of a row; 0 for a row that does not exist.
  double value(int row) const;
  // The mark of a row; an empty one for a row that does not exist.
  const shottings::ShotMark& mark(int row) const;

  // Brings the rows up to the list now, without waiting for the posted delivery.
  void refresh();

  // A value with one decimal ("%0.1f"), and a row's text.
  static QString oneDecimal(double value);
  static QString rowText(double value);

 private:
  shottings::FloatList& list_;
  std::vector<double> shown_;
  std::vector<shottings::ShotMark> marks_;
  std::uint64_t generation_ = 0;  // the list's generation the rows belong to
  std::size_t base_ = 0;          // the first row's count in its generation
  // Shared with the listener, which may still be running when this model is gone.
  std::shared_ptr<std::atomic<bool>> posted_ = std::make_shared<std::atomic<bool>>(false);
  int listener_ = 0;
};

}  // namespace brevakt::ui
