#include <QWidget>

#include "ui/panels.h"
#include "ui/services.h"

namespace brevakt::ui {

QWidget* advancedScreen(Services&, QWidget*) {
  return new QWidget;
}

}  // namespace brevakt::ui
