#include "ui/dialog_tasks.h"

#include <spdlog/spdlog.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QFutureWatcher>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrent>
#include <algorithm>
#include <exception>

#include "online/messages.h"
#include "ui/services.h"
#include "ui/text_label.h"

namespace brevakt::ui {
namespace {

// A form dialog of one row over window, built once and reopened for every request; its texts
// are set by showForm each time it is shown. The confirm button only reports through confirmed,
// so that its owner decides whether the dialog closes.
QDialog* formDialog(QWidget* window, const char* name, QWidget* field, QObject* owner,
                    std::function<void()> confirmed, QLabel* message = nullptr) {
  auto* dialog = new QDialog(window);
  dialog->setObjectName(QString::fromLatin1(name));
  auto* form = new QFormLayout;
  form->addRow(plainLabel({}, "rowLabel"), field);
  auto* buttons = new QDialogButtonBox;
  auto* ok = buttons->addButton(QString(), QDialogButtonBox::AcceptRole);
  ok->setObjectName(QStringLiteral("okButton"));
  ok->setDefault(true);
  buttons->addButton(QString(), QDialogButtonBox::RejectRole)
      ->setObjectName(QStringLiteral("cancelButton"));
  QObject::connect(buttons, &QDialogButtonBox::accepted, owner, std::move(confirmed));
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  auto* layout = new QVBoxLayout(dialog);
  // The dialog follows its content, such as a message that appears below the row.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  layout->addLayout(form);
  if (message) layout->addWidget(message);
  layout->addWidget(buttons);
  return dialog;
}

// Shows the dialog with its texts in the language selected now: the operator may have switched
// the language since the dialog was built.
void showForm(Services& s, QDialog* dialog, const QString& title, const QString& rowLabel) {
  dialog->setWindowTitle(title);
  dialog->findChild<QLabel*>(QStringLiteral("rowLabel"))->setText(rowLabel);
  dialog->findChild<QPushButton*>(QStringLiteral("okButton"))->setText(s.tr("OK"));
  dialog->findChild<QPushButton*>(QStringLiteral("cancelButton"))->setText(s.tr("Cancel"));
  dialog->open();
}

std::chrono::milliseconds atLeastOne(std::chrono::milliseconds period) {
  return std::max(period, std::chrono::milliseconds(1));
}

}  // namespace

ChangeTargetIdTask::ChangeTargetIdTask(Services& services, QWidget* window,
                                       ChangeTargetIdOptions options)
    : QObject(window),
      services_(services),
      timer_(new QTimer(this)),
      edit_(new QLineEdit),
      message_(plainLabel()) {
  edit_->setObjectName(QStringLiteral("targetIdEdit"));
  // Room for a full-length ID on the touch screen.
  edit_->setMinimumWidth(edit_->fontMetrics().horizontalAdvance(QLatin1Char('W')) * 20);
  message_->setObjectName(QStringLiteral("targetIdMessage"));
  message_->setWordWrap(true);
  message_->hide();
  dialog_ = formDialog(
      window, "changeTargetIdDialog", edit_, this, [this] { confirm(); }, message_);
  // Every way out of the dialog (Cancel, Escape, the window's close button) ends the request.
  connect(dialog_, &QDialog::finished, this,
          [this] { services_.shared.targetIdChangeFlag = shottings::kIdle; });
  connect(timer_, &QTimer::timeout, this, &ChangeTargetIdTask::poll);
  timer_->start(atLeastOne(options.period));
}

ChangeTargetIdTask::~ChangeTargetIdTask() {
  delete dialog_.data();
}

void ChangeTargetIdTask::poll() {
  if (services_.shared.targetIdChangeFlag != shottings::kRequested || dialog_->isVisible()) return;
  edit_->setText(QString::fromStdString(services_.link.id.Get()));
  edit_->selectAll();
  message_->clear();
  message_->hide();
  services_.shared.targetIdChangeFlag = shottings::kDialogOpen;
  showForm(services_, dialog_, services_.tr("ChangeTargetId"), services_.tr("TargetId"));
  edit_->setFocus();
}

void ChangeTargetIdTask::confirm() {
  services_.shared.targetIdChangeFlag = shottings::kDialogOpen;
  const QString text = edit_->text();
  const std::string id = text.toStdString();
  // The ID is a level of every MQTT topic of the target: one that cannot be would send every
  // report astray.
  if (!online::validTopicLevel(id)) {
    message_->setText(
        services_.tr("TargetIdNotATopic").arg(QString::fromStdString(services_.link.id.Get())));
    message_->show();
    edit_->setFocus();
    return;
  }
  // The gun link keeps its ID when it refuses the new one; storing the refused text anyway would
  // hand it to the gun link again at every start, to be refused again.
  if (!services_.link.id.SetId(id)) {
    message_->setText(services_.tr("TargetIdTooLong")
                          .arg(gunlink::kMaxIdLength)
                          .arg(id.size())
                          .arg(QString::fromStdString(services_.link.id.Get())));
    message_->show();
    edit_->setFocus();
    return;
  }
  services_.prefs.SetString(QStringLiteral("TargetId"), text);
  if (auto kept = keepTargetId(services_.workDir, text); !kept)
    spdlog::error("{}", kept.error().message);
  dialog_->accept();
}

CalibrationTask::CalibrationTask(Services& services, QWidget* window, CalibrationOptions options)
    : QObject(window),
      services_(services),
      options_(std::move(options)),
      timer_(new QTimer(this)),
      choice_(new QComboBox),
      pattern_(new QCheckBox),
      chosen_(QString::fromStdString(services.calibration.shotType.load())) {
  if (!options_.calibrate && services_.vision) {
    // Through the camera loop, which keeps the frame size the calibration was made at.
    options_.calibrate = [vision = services_.vision] { return vision->camera.calibrate(); };
  }
  if (!options_.calibrateWithPattern && services_.vision) {
    options_.calibrateWithPattern = [vision = services_.vision] {
      return vision->camera.calibrateWithPattern();
    };
  }
  choice_->setObjectName(QStringLiteral("shotTypeChoice"));
  choice_->addItems({QStringLiteral("Rifle"), QStringLiteral("Pistol")});
  choice_->setPlaceholderText(QStringLiteral("(Select one)"));
  choice_->setCurrentIndex(-1);
  // A pick counts at once, also in a dialog that is then dismissed.
  connect(choice_, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (index < 0) return;
    chosen_ = choice_->itemText(index);
    picked_ = true;
  });
  dialog_ = formDialog(window, "calibrationDialog", choice_, this, [this] { confirm(); });
  // Shown with precise scoring only: the standard calibration asks for the target type alone.
  pattern_->setObjectName(QStringLiteral("calibrationPattern"));
  pattern_->hide();
  dialog_->findChild<QFormLayout*>()->addRow(pattern_);
  connect(dialog_, &QDialog::rejected, this,
          [this] { services_.shared.calibrationFlag = shottings::kIdle; });
  connect(timer_, &QTimer::timeout, this, &CalibrationTask::poll);
  timer_->start(atLeastOne(options_.period));
}

CalibrationTask::~CalibrationTask() {
  delete dialog_.data();
}

void CalibrationTask::poll() {
  if (services_.shared.calibrationFlag != shottings::kRequested || dialog_->isVisible()) return;
  services_.shared.calibrationFlag = shottings::kDialogOpen;
  // The camera loop reads the stored shot type after start-up: until the operator picks one, a
  // confirmation keeps the type in force when the dialog opens.
  if (!picked_) {
    chosen_ = QString::fromStdString(services_.calibration.shotType.load());
    // No option shown as picked when none was: the placeholder stands for the type in force.
    const QSignalBlocker quiet(choice_);
    choice_->setCurrentIndex(-1);
  }
  pattern_->setChecked(false);
  pattern_->setText(services_.tr("CalibrationPattern"));
  pattern_->setVisible(services_.prefs.Bool(QStringLiteral("PreciseScoring"), false));
  showForm(services_, dialog_, services_.tr("Calibration") + QStringLiteral("?"),
           QStringLiteral("Select a target:"));
}

void CalibrationTask::confirm() {
  services_.shared.calibrationFlag = shottings::kDialogOpen;
  const bool withPattern = !pattern_->isHidden() && pattern_->isChecked();
  dialog_->accept();
  const QString type = chosen_;
  services_.calibration.shotType.store(type.toStdString());
  // Now the shot type in force: later dialogs follow it, and whatever changes it after this.
  picked_ = false;
  // One frame read and one circle search: long enough to freeze the touch screen if run here.
  auto* watcher = new QFutureWatcher<void>(this);
  connect(watcher, &QFutureWatcher<void>::finished, this, [this, watcher, type] {
    watcher->deleteLater();
    spdlog::info("Selected {}", type.toStdString());
    services_.shared.calibrationFlag = shottings::kIdle;
    showGeometryReport();
    emit calibrated(type);
  });
  watcher->setFuture(QtConcurrent::run(
      [calibrate = withPattern ? options_.calibrateWithPattern : options_.calibrate] {
        if (!calibrate) return;
        if (common::Status done = calibrate(); !done) {
          spdlog::error("calibration failed: {}", done.error().message);
        }
      }));
}

void CalibrationTask::showGeometryReport() {
  if (!services_.vision) return;
  const detect::GeometryReport r = services_.vision->center.lastGeometryReport();
  if (!r.measured) return;
  QString text;
  if (r.trusted) {
    text = services_.tr("CalibrationGeometry").arg(r.angle, 0, 'f', 1).arg(r.residual, 0, 'f', 2);
  } else {
    text = services_.tr(r.kept ? "CalibrationGeometryKept" : "CalibrationGeometryStraight")
               .arg(QString::fromStdString(r.reason))
               .arg(r.angle, 0, 'f', 1)
               .arg(r.residual, 0, 'f', 2);
  }
  auto* box = new QMessageBox(r.trusted ? QMessageBox::Information : QMessageBox::Warning,
                              services_.tr("Calibration"), text, QMessageBox::Ok,
                              qobject_cast<QWidget*>(parent()));
  box->setObjectName(QStringLiteral("calibrationGeometryReport"));
  box->setTextFormat(Qt::PlainText);
  box->button(QMessageBox::Ok)->setText(services_.tr("OK"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->show();
}

ChangeTargetIdTask* changeTargetId(Services& services, QWidget* window,
                                   ChangeTargetIdOptions options) {
  return new ChangeTargetIdTask(services, window, options);
}

CalibrationTask* recalibration(Services& services, QWidget* window, CalibrationOptions options) {
  return new CalibrationTask(services, window, std::move(options));
}

}  // namespace brevakt::ui
