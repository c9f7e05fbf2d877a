#pragma once

#include <QMainWindow>
#include <functional>

#include "i18n/i18n.h"

namespace brevakt::ui {

// The operator's window. Lives on the user-interface thread like every widget.
class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  // onClose runs once, on the user-interface thread, when the window is closed by the operator
  // or by a termination request, before the event loop ends.
  MainWindow(const i18n::Catalog& texts, std::function<void()> onClose, QWidget* parent = nullptr);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::function<void()> onClose_;
};

}  // namespace brevakt::ui
