#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>

class QTimer;
class QWidget;

// The advanced screen: what identifies the target and how it runs, and the operator's requests
// for a new target ID, match mode, a calibration. Everything here runs on the user-interface
// thread; the target centre may be written from any thread and reaches the screen queued.
namespace brevakt::ui {

struct Services;

struct AdvancedOptions {
  // How often the target ID, gun mode and running mode rows are read again.
  std::chrono::milliseconds refreshPeriod = std::chrono::seconds(1);
  // How long the "MatchMode" button keeps the target in match mode.
  std::chrono::milliseconds matchDuration = std::chrono::seconds(60);
};

// The running mode's name on the screen: "Match", "Lookup", and "Normal" for anything else.
QString modeName(int mode);

class AdvancedController : public QObject {
  Q_OBJECT
 public:
  // keeper outlives the screen (the main window): it times the end of match mode, which must come
  // even after the operator has moved to another panel.
  AdvancedController(Services& services, QObject* keeper, AdvancedOptions options = {},
                     QObject* parent = nullptr);
  ~AdvancedController() override;

  QString targetId() const { return targetId_; }
  QString gunMode() const { return gunMode_; }
  QString targetMode() const { return targetMode_; }
  QString targetCenter() const { return targetCenter_; }
  // The "PreciseScoring" preference, which the camera side follows from the next shot on.
  bool preciseScoring() const { return precise_; }

  // Puts the target into match mode now and back to normal after the match duration, whatever
  // happens to the screen meanwhile; ended runs right after that, on the user-interface thread.
  // Each call times its own period: the first to run out ends match mode.
  void enterMatchMode(std::function<void()> ended = {});

 public slots:
  // Reads the three refreshed rows' sources again.
  void refresh();
  // Raise the request flag that the change-ID or calibration dialog task serves. A request
  // already pending or a dialog already open is left alone, so one press cycle shows one dialog.
  void requestTargetIdChange();
  void requestCalibration();
  // Stores the preference and switches the running detection. The centre stays as it was
  // measured until the next calibration.
  void setPreciseScoring(bool on);

 signals:
  void targetIdChanged(const QString& id);
  void gunModeChanged(const QString& mode);
  void targetModeChanged(const QString& name);
  void targetCenterChanged(const QString& text);
  void preciseScoringChanged(bool on);

 private:
  void setTargetCenter(const QString& text);

  Services& services_;
  QObject* keeper_;
  AdvancedOptions options_;
  QTimer* refreshTimer_;
  int centerListener_ = 0;
  QString targetId_;
  QString gunMode_;
  QString targetMode_;
  QString targetCenter_;
  bool precise_ = false;
};

// The advanced screen with its own periods; advancedScreen uses the defaults.
QWidget* advancedScreen(Services& services, QWidget* window, AdvancedOptions options);

}  // namespace brevakt::ui
