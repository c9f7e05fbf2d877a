#include "ui/main_window.h"

#include <QCloseEvent>

namespace brevakt::ui {

MainWindow::MainWindow(const i18n::Catalog& texts, std::function<void()> onClose, QWidget* parent)
    : QMainWindow(parent), onClose_(std::move(onClose)) {
  setWindowTitle(QString::fromStdString(texts.MustLocalizeWithId("Title")));
  setCentralWidget(new QWidget(this));
  resize(800, 600);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (auto handler = std::exchange(onClose_, nullptr)) handler();
  event->accept();
}

}  // namespace brevakt::ui
