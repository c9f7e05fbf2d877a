#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>

#include "common/result.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QTimer;
class QWidget;

// The two dialogs that the advanced screen's buttons ask for through the request flags of the
// shared values: the flag's owner looks at it once a period and shows its dialog over the main
// window. 0 idle, 1 requested (written by the button), 2 dialog open; only the owner writes 2
// and 0. Each lives on the user-interface thread from start-up to exit, a child of the window.
namespace brevakt::ui {

struct Services;

struct ChangeTargetIdOptions {
  std::chrono::milliseconds period = std::chrono::seconds(1);
};

// Serves targetIdChangeFlag: asks for a new target ID, hands it to the gun link and stores it
// under the preference "TargetId". An ID the gun link refuses keeps the dialog open with the
// reason, so that no ID is stored that the gun link would not use.
class ChangeTargetIdTask : public QObject {
  Q_OBJECT
 public:
  ChangeTargetIdTask(Services& services, QWidget* window, ChangeTargetIdOptions options = {});
  ~ChangeTargetIdTask() override;

  // The one dialog, reused by every request.
  QDialog* dialog() const { return dialog_; }

 private:
  void poll();
  void confirm();

  Services& services_;
  QTimer* timer_;
  QPointer<QDialog> dialog_;
  QLineEdit* edit_;
  QLabel* message_;
};

struct CalibrationOptions {
  std::chrono::milliseconds period = std::chrono::seconds(1);
  // The centre detection on a fresh camera frame, run off the user-interface thread. Empty: the
  // camera side's, or nothing where there is no camera side.
  std::function<common::Status()> calibrate;
  // With precise scoring, when the operator ticks the printed pattern: the view measured from the
  // pattern held against the face instead. Empty: the camera side's, or nothing.
  std::function<common::Status()> calibrateWithPattern{};
  int deviceId = 0;
};

// Serves calibrationFlag: asks for the target type ("Rifle" or "Pistol") and, on confirmation,
// makes it the shot type and finds the target centre again. The flag stays 2 until the detection
// is over, so a press meanwhile brings no dialog.
class CalibrationTask : public QObject {
  Q_OBJECT
 public:
  CalibrationTask(Services& services, QWidget* window, CalibrationOptions options = {});
  ~CalibrationTask() override;

  QDialog* dialog() const { return dialog_; }
  // The type a confirmation applies: the operator's pick in any dialog since the last
  // confirmation, also one that was dismissed; without a pick, the shot type in force when the
  // dialog opened.
  QString chosenShotType() const { return chosen_; }

 signals:
  // After a confirmed dialog's detection has ended and the flag is idle again.
  void calibrated(const QString& shotType);

 private:
  // With precise scoring, how the camera sees the face, after the calibration has run.
  void showGeometryReport();
  void poll();
  void confirm();

  Services& services_;
  CalibrationOptions options_;
  QTimer* timer_;
  QPointer<QDialog> dialog_;
  QComboBox* choice_;
  QCheckBox* pattern_;
  QString chosen_;
  bool picked_ = false;
};

// Start-up's entries: the tasks, created on the user-interface thread as children of window.
ChangeTargetIdTask* changeTargetId(Services& services, QWidget* window,
                                   ChangeTargetIdOptions options = {});
CalibrationTask* recalibration(Services& services, QWidget* window,
                               CalibrationOptions options = {});

}  // namespace brevakt::ui
