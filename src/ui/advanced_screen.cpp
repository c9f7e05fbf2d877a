/*
 * Builds the advanced screen: rows describing the target, a precise scoring checkbox, and buttons
 * for requests, match mode and full screen. An AdvancedController reads the values and its change
 * signals rewrite the labels, while clicks and the checkbox call back into it. Full screen
 * bypasses the controller and acts on the window itself. Controller and widgets end up under one
 * root widget and go with it, but the match mode notice belongs to the window and can outlast the
 * screen.
 */
#include <QCheckBox>
#include <QEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <utility>

#include "ui/advanced_controller.h"
#include "ui/panels.h"
#include "ui/services.h"
#include "ui/text_label.h"

namespace brevakt::ui {
namespace {

// Calls back when the watched window enters or leaves full screen by any means, so the button's
// caption never names the state the window is already in. Dies with the screen, which removes it
// from the window.
class FullScreenWatch : public QObject {
 public:
  FullScreenWatch(QWidget* window, std::function<void()> changed, QObject* parent)
      : QObject(parent), changed_(std::move(changed)) {
    window->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::WindowStateChange) changed_();
    // False passes the event on, so the window still handles its own state change.
    return false;
  }

 private:
  std::function<void()> changed_;
};

// The values come from files, preferences and peers: plain text, cut when too long for the row.
QLabel* valueLabel(const char* name, const QString& text) {
  auto* label = new ElidedLabel(text);
  label->setObjectName(QString::fromLatin1(name));
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

QPushButton* button(const char* name, const QString& text) {
  auto* b = new QPushButton(text);
  b->setObjectName(QString::fromLatin1(name));
  return b;
}

}  // namespace

// The root comes back without a parent, so the caller must place or delete it. The handlers keep a
// reference to s, which has to outlive the screen.
QWidget* advancedScreen(Services& s, QWidget* window, AdvancedOptions options) {
  auto* root = new QWidget;
  root->setObjectName(QStringLiteral("advancedScreen"));
  // The constructor has already read every value, so the labels below start filled; the signals
  // report later changes only.
  auto* c = new AdvancedController(s, window, options, root);

  auto* card = new QGroupBox(s.tr("TargetInfo"));
  card->setObjectName(QStringLiteral("targetInfo"));
  auto* form = new QFormLayout(card);
  auto* id = valueLabel("targetIdValue", c->targetId());
  auto* gun = valueLabel("gunModeValue", c->gunMode());
  auto* mode = valueLabel("targetModeValue", c->targetMode());
  auto* center = valueLabel("targetCenterValue", c->targetCenter());
  form->addRow(plainLabel(s.tr("TargetId")), id);
  form->addRow(plainLabel(QStringLiteral("Gun Mode")), gun);
  form->addRow(plainLabel(s.tr("TargetMode")), mode);
  form->addRow(plainLabel(s.tr("TargetCenter")), center);
  for (auto [signal, label] : {std::pair{&AdvancedController::targetIdChanged, id},
                               std::pair{&AdvancedController::gunModeChanged, gun},
                               std::pair{&AdvancedController::targetModeChanged, mode},
                               std::pair{&AdvancedController::targetCenterChanged, center}}) {
    QObject::connect(c, signal, label, [label](const QString& text) {
      // valueLabel makes each of these an ElidedLabel, which the cast relies on. QLabel::setText
      // is not virtual, so a call through the QLabel pointer would not reach a setText of the
      // derived class.
      static_cast<ElidedLabel*>(label)->setText(text);
    });
  }

  auto* precise = new QCheckBox(s.tr("PreciseScoring"));
  precise->setObjectName(QStringLiteral("preciseScoring"));
  // Set before toggled is connected, so that showing the stored preference does not count as a
  // change by the operator.
  precise->setChecked(c->preciseScoring());
  // Shown once the mode is switched: the centre in use was measured in the mode before.
  auto* preciseHint = plainLabel(s.tr("PreciseScoringHint"));
  preciseHint->setObjectName(QStringLiteral("preciseScoringHint"));
  preciseHint->setWordWrap(true);
  preciseHint->hide();
  QObject::connect(precise, &QCheckBox::toggled, c, &AdvancedController::setPreciseScoring);
  // Nothing hides the hint again: it stays for the life of this screen, even if the box is
  // switched back.
  QObject::connect(c, &AdvancedController::preciseScoringChanged, preciseHint, &QLabel::show);

  auto* changeId = button("changeTargetIdButton", s.tr("ChangeTargetId"));
  auto* match = button("matchModeButton", s.tr("MatchMode"));
  auto* calibrate = button("calibrationButton", s.tr("Calibration"));
  auto* fullScreen = button("fullscreenButton", QString());
  QObject::connect(changeId, &QPushButton::clicked, c, &AdvancedController::requestTargetIdChange);
  QObject::connect(calibrate, &QPushButton::clicked, c, &AdvancedController::requestCalibration);

  QObject::connect(match, &QPushButton::clicked, c, [&s, c, window] {
    auto* box = new QMessageBox(QMessageBox::Information, s.tr("EntryMatchMode"),
                                s.tr("EntryMatchTip"), QMessageBox::Ok, window);
    box->setObjectName(QStringLiteral("matchModeDialog"));
    box->setTextFormat(Qt::PlainText);
    box->button(QMessageBox::Ok)->setText(s.tr("OK"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    // open returns at once, so match mode starts while the notice is still up. Pressing OK only
    // dismisses the notice; the mode runs on.
    box->open();
    // This may run after the screen is gone, so it captures nothing of the screen. The pointer is
    // null if the operator has already closed the box, which deletes itself on closing.
    c->enterMatchMode([box = QPointer<QMessageBox>(box)] {
      if (box) box->close();
    });
  });

  // Without a main window (a screen shown on its own) the screen's own window is the one meant.
  auto target = [root, window] { return window ? window : root->window(); };
  // Asks the window for its state each time instead of remembering it.
  auto caption = [&s, fullScreen, target] {
    fullScreen->setText(s.tr(target()->isFullScreen() ? "ExitFullscreen" : "Fullscreen"));
  };
  caption();
  if (window) new FullScreenWatch(window, caption, root);
  QObject::connect(fullScreen, &QPushButton::clicked, root, [target, caption] {
    QWidget* w = target();
    // Flips the full screen bit alone, so a maximized window (2) becomes 6 and returns to 2, still
    // maximized.
    w->setWindowState(w->windowState() ^ Qt::WindowFullScreen);
    // Without a main window there is no FullScreenWatch, and this call alone renews the caption.
    caption();
  });

  auto* column = new QVBoxLayout;
  column->addWidget(card);
  for (auto* b : {changeId, match, calibrate, fullScreen}) column->addWidget(b);
  column->addWidget(precise);
  column->addWidget(preciseHint);
  column->addStretch();
  auto* row = new QHBoxLayout(root);
  // Joining the root's layout gives the column's widgets, created without a parent, the root as
  // their parent.
  row->addLayout(column);
  row->addStretch();
  return root;
}

// With the default options the rows are read every second and match mode lasts 60 seconds.
QWidget* advancedScreen(Services& services, QWidget* window) {
  return advancedScreen(services, window, AdvancedOptions{});
}

}  // namespace brevakt::ui
