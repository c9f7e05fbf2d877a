#pragma once

#include <QObject>
#include <QString>
#include <atomic>

#include "common/serial_queue.h"

namespace brevakt::device {
class Lights;
}

namespace brevakt::ui {

// Hands each brightness change to the strip and to "light.cfg" (SetLight, then SaveLight) on a
// serial lane of its own, one change after the other in the order they were made. A tool run takes
// a moment, and SetLight waits for the last pass of a blinking signal that is ending; neither may
// stall the touch screen.
//
// Threads: made, used and destroyed on the user-interface thread; only its lane touches the strip
// and the file.
class LightWriter : public QObject {
  Q_OBJECT
 public:
  LightWriter(device::Lights& lights, QObject* parent);
  // Writes what is still queued before it goes: the operator's last choice reaches the file.
  ~LightWriter() override;

  // The writer for lights that lives with owner, made on first use. Every visit of the light
  // screen in one window shares it, so a new visit's first write never overtakes the changes the
  // previous visit left queued.
  static LightWriter* of(device::Lights& lights, QObject* owner);

  void apply(double brightness);
  // Changes queued or being written.
  int pendingChanges() const { return pending_.load(); }

 private:
  device::Lights& lights_;
  std::atomic<int> pending_{0};
  // Unbounded: every change the operator made is written, the last one above all.
  common::SerialQueue lane_;  // last: drained before what its jobs use goes
};

// The light screen's logic: one binding over the process-wide brightness. Every widget reads the
// brightness here and changes it here, so a change made through one is shown by all. Each real
// change goes to the strip and to "light.cfg", and so does the current brightness once when the
// screen opens; setting the value the brightness already holds does nothing.
//
// Threads: user-interface thread only.
class LightController : public QObject {
  Q_OBJECT
 public:
  // The slider and the progress bar go from 0 to 1 in steps of 0.01.
  static constexpr int kSteps = 100;

  // writerHome keeps the writer across visits (the window the screen is shown in); without one
  // the controller has a writer of its own.
  LightController(device::Lights& lights, QObject* writerHome, QObject* parent = nullptr);

  double brightness() const;
  // "Light Brightness: " and two decimals.
  QString label() const;
  // Six decimals, as the entry shows it.
  QString text() const;
  // The nearest step within 0..kSteps. Only shown: a typed 0.333333 is shown as 33 and stays
  // 0.333333.
  int step() const;
  // Why the last typed text changed nothing; empty once the brightness changes or a number is
  // typed.
  QString hint() const { return hint_; }
  // The hint's wording in the interface's language: %1 the typed text, %2 the brightness kept.
  void setHintText(const QString& text) { hintText_ = text; }
  int pendingChanges() const { return writer_->pendingChanges(); }

 public slots:
  void setBrightness(double value);
  // Text that is a number sets the brightness as typed, outside 0 to 1 too (the strip's code
  // clamps it). Other text changes nothing, leaves a hint and gives false.
  bool setText(const QString& text);
  void setStep(int step);

 signals:
  void brightnessChanged(double brightness);
  void hintChanged(const QString& hint);

 private:
  void setHint(const QString& hint);

  device::Lights& lights_;
  LightWriter* writer_;
  QString hint_;
  QString hintText_ = QStringLiteral("\"%1\" is not a number; the brightness stays %2");
};

}  // namespace brevakt::ui
