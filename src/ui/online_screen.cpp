#include <QFormLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include "ui/panels.h"
#include "ui/services.h"
#include "ui/text_label.h"

namespace brevakt::ui {

// Fixed rows: the broker and login in use are found and kept by the online reporting, which
// shows them nowhere; in particular no password reaches the screen.
QWidget* onlineScreen(Services&, QWidget*) {
  auto* root = new QWidget;
  auto* form = new QFormLayout;
  const struct {
    const char* name;
    const char* label;
    const char* value;
  } rows[] = {
      {"mqttServer", "MQTT Server:", "Value"},
      {"mqttUser", "MQTT User:", "Something"},
      {"mqttPassword", "MQTT Password:", "Something"},
  };
  for (const auto& row : rows) {
    form->addRow(plainLabel(row.label), plainLabel(row.value, row.name));
  }
  auto* layout = new QVBoxLayout(root);
  layout->addLayout(form);
  layout->addStretch(1);
  return root;
}

}  // namespace brevakt::ui
