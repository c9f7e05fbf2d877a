#pragma once

#include <QMainWindow>
#include <functional>

namespace brevakt::ui {

// The operator's window. Lives on the user-interface thread like every widget.
class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  // onClose runs once, on the user-interface thread, when the window is closed by the operator
  // or by a termination request, before the event loop ends.
  explicit MainWindow(std::function<void()> onClose, QWidget* parent = nullptr);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::function<void()> onClose_;
};

}  // namespace brevakt::ui
