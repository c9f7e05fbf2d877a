/*
 * Builds the light screen as one widget tree around a LightController and wires the widgets to it.
 * Input from the entry, slider and preset buttons goes to the controller, and its
 * brightnessChanged signal runs one function that refreshes the label, entry, slider and progress
 * bar together. No widget updates another directly. Texts that are not numbers come back through
 * hintChanged and appear below the entry.
 */
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>
#include <QWidget>

#include "ui/light_controller.h"
#include "ui/panels.h"
#include "ui/services.h"
#include "ui/text_label.h"

namespace brevakt::ui {

QWidget* lightScreen(Services& services, QWidget* window) {
  auto* root = new QWidget;
  // The controller belongs to root and goes with the screen, while its writer is kept by the
  // window, so changes still queued outlive this visit.
  auto* controller = new LightController(services.lights, window, root);
  controller->setObjectName("lightController");
  controller->setHintText(services.tr("NotABrightness"));

  auto* label = plainLabel();
  label->setObjectName("lightBrightnessLabel");
  // Room for the usual values, so that the entry beside it does not move with each change.
  label->setMinimumWidth(
      label->fontMetrics().horizontalAdvance(QStringLiteral("Light Brightness: 0.00 ")));
  auto* entry = new QLineEdit;
  entry->setObjectName("lightBrightnessEntry");
  entry->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
  auto* hint = plainLabel();
  hint->setObjectName("lightBrightnessHint");
  hint->setWordWrap(true);
  hint->setVisible(false);
  auto* fields = new QGridLayout;
  fields->addWidget(label, 0, 0);
  fields->addWidget(entry, 0, 1);
  fields->addWidget(hint, 1, 1);

  auto* slider = new QSlider(Qt::Horizontal);
  slider->setObjectName("lightBrightnessSlider");
  slider->setRange(0, LightController::kSteps);
  slider->setSingleStep(1);
  // Ten of the hundred steps: a page step moves the brightness by 0.1.
  slider->setPageStep(LightController::kSteps / 10);

  auto* progress = new QProgressBar;
  progress->setObjectName("lightBrightnessProgress");
  progress->setRange(0, LightController::kSteps);

  auto* presets = new QGridLayout;
  const struct {
    const char* text;
    const char* name;
    double brightness;
  } levels[] = {{"0%", "lightPreset0", 0.0},
                {"30%", "lightPreset30", 0.3},
                {"70%", "lightPreset70", 0.7},
                {"100%", "lightPreset100", 1.0}};
  int column = 0;
  for (const auto& level : levels) {
    auto* button = new QPushButton(QString::fromUtf8(level.text));
    button->setObjectName(QString::fromUtf8(level.name));
    presets->addWidget(button, 0, column++);
    QObject::connect(button, &QPushButton::clicked, controller,
                     [controller, b = level.brightness] { controller->setBrightness(b); });
  }

  auto* separator = new QFrame;
  separator->setObjectName("lightSeparator");
  separator->setFrameShape(QFrame::HLine);
  separator->setFrameShadow(QFrame::Sunken);

  auto* box = new QVBoxLayout(root);
  box->addLayout(fields);
  box->addWidget(slider);
  box->addWidget(progress);
  box->addLayout(presets);
  box->addWidget(separator);
  box->addStretch(1);

  // Setting the entry's text here also clears its modified flag, so a refresh is not mistaken for
  // typing when the entry later loses focus.
  auto show = [controller, label, entry, slider, progress] {
    label->setText(controller->label());
    entry->setText(controller->text());
    {
      // The slider only shows the nearest step; its own signal would round the brightness.
      const QSignalBlocker quiet(slider);
      slider->setValue(controller->step());
    }
    progress->setValue(controller->step());
  };
  // Fills the widgets once by hand, since opening the screen changes no brightness and so emits no
  // signal.
  show();
  QObject::connect(controller, &LightController::brightnessChanged, controller, show);
  QObject::connect(controller, &LightController::hintChanged, hint, [hint](const QString& text) {
    hint->setText(text);
    hint->setVisible(!text.isEmpty());
  });
  // The slider reports a change of position only. With 0.333333 shown at 33, a touch that leaves
  // it at 33 keeps the typed value, and a move to 34 sets 0.34.
  QObject::connect(slider, &QSlider::valueChanged, controller, &LightController::setStep);
  QObject::connect(entry, &QLineEdit::editingFinished, controller, [controller, entry] {
    // Leaving the entry untouched must not turn the shown six decimals into a change.
    if (!entry->isModified()) return;
    controller->setText(entry->text());
    // Needed even after a successful entry: typing "0.50" over 0.500000 changes no brightness, so
    // no refresh would follow. A refused text is replaced by the brightness kept. The call also
    // resets the modified flag, so pressing Enter and then leaving the entry applies the text
    // once.
    entry->setText(controller->text());
  });
  return root;
}

}  // namespace brevakt::ui
