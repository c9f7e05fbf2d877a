#include "ui/main_window.h"

#include <QCloseEvent>

#include "i18n/i18n.h"

namespace brevakt::ui {

MainWindow::MainWindow(std::function<void()> onClose, QWidget* parent)
    : QMainWindow(parent), onClose_(std::move(onClose)) {
  setWindowTitle(QString::fromStdString(i18n::MustLocalizeWithId("Title")));
  setCentralWidget(new QWidget(this));
  resize(800, 600);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (auto handler = std::exchange(onClose_, nullptr)) handler();
  event->accept();
}

}  // namespace brevakt::ui
