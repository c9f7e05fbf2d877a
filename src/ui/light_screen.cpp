#include <QWidget>

#include "ui/panels.h"
#include "ui/services.h"

namespace brevakt::ui {

QWidget* lightScreen(Services&, QWidget*) {
  return new QWidget;
}

}  // namespace brevakt::ui
