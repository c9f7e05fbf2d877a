#pragma once

#include <QObject>
#include <QString>
#include <filesystem>

#include "shottings/values.h"

namespace brevakt::ui {

class ShotListModel;

// The shot records screen: the rows of the shared records list, the one row looked at, and the
// clearing of the list. Lives on the user-interface thread; hits appended from other threads
// reach it through the model.
class RecordsController : public QObject {
  Q_OBJECT

 public:
  // selectHint: the detail shown while no row is selected. workDir: where the verification
  // pictures' names start from.
  RecordsController(shottings::FloatList& list, QString selectHint,
                    std::filesystem::path workDir = ".", QObject* parent = nullptr);

  ShotListModel* model() const { return model_; }

  // The selected row, -1 for none.
  int selectedRow() const { return selected_; }
  // The selected row's value with one decimal, or the hint.
  QString detail() const { return detail_; }
  // Whether the document icon stands beside the detail.
  bool documentShown() const { return selected_ >= 0; }
  // The selected shot's verification picture; empty when no row is selected or the shot has none.
  QString pictureFile() const { return pictureFile_; }

 public slots:
  // Selects a row; -1, or a row that does not exist, unselects.
  void select(int row);
  // Selects the last row, or none when the list is empty.
  void selectLast();
  // Empties the shared list; the rows go at once.
  void clear();

 signals:
  void selectedRowChanged(int row);
  void detailChanged(const QString& detail);
  void documentShownChanged(bool shown);
  void pictureFileChanged(const QString& file);

 private:
  shottings::FloatList& list_;
  ShotListModel* model_;
  QString hint_;
  std::filesystem::path workDir_;
  int selected_ = -1;
  QString detail_;
  QString pictureFile_;
};

}  // namespace brevakt::ui
