/*
 * Takes a brightness from the widgets, updates the process-wide value at once and leaves the
 * hardware and file work to a queue. Typed text and slider steps both end in setBrightness, which
 * sets the shared value, queues the write and then emits. The getters hold no copy and read the
 * shared value again, so a slot on brightnessChanged already sees the new number.
 */
#include "ui/light_controller.h"

#include <algorithm>
#include <cmath>

#include "device/lights.h"

namespace brevakt::ui {
namespace {

// Enough of a typed text to recognise it in the hint.
constexpr int kHintTextLength = 24;

}  // namespace

LightWriter::LightWriter(device::Lights& lights, QObject* parent)
    : QObject(parent), lights_(lights) {}

LightWriter::~LightWriter() = default;

LightWriter* LightWriter::of(device::Lights& lights, QObject* owner) {
  // Matched by the address of the lights, so one owner can hold writers for several of them.
  for (auto* writer : owner->findChildren<LightWriter*>(Qt::FindDirectChildrenOnly)) {
    if (&writer->lights_ == &lights) return writer;
  }
  return new LightWriter(lights, owner);
}

void LightWriter::apply(double brightness) {
  // Counted before the post: the lane may finish the job at once, and its decrement would
  // otherwise take the count below zero.
  pending_.fetch_add(1);
  lane_.Post([this, brightness] {
    lights_.SetLight(brightness);
    (void)lights_.SaveLight();
    pending_.fetch_sub(1);
  });
}

LightController::LightController(device::Lights& lights, QObject* writerHome, QObject* parent)
    : QObject(parent),
      lights_(lights),
      writer_(writerHome ? LightWriter::of(lights, writerHome) : new LightWriter(lights, this)) {
  writer_->apply(lights_.brightness());
}

double LightController::brightness() const {
  return lights_.brightness();
}

QString LightController::label() const {
  return QStringLiteral("Light Brightness: ") + QString::number(brightness(), 'f', 2);
}

QString LightController::text() const {
  return QString::number(brightness(), 'f', 6);
}

int LightController::step() const {
  const double b = brightness();
  // Written as a negation so that NaN gives 0 too. Values from 1 up return before the rounding,
  // and 0.996 becomes 99.6 and then step 100.
  if (!(b > 0)) return 0;
  if (b >= 1) return kSteps;
  return std::clamp(static_cast<int>(std::lround(b * kSteps)), 0, kSteps);
}

void LightController::setBrightness(double value) {
  // NaN is never equal to itself: every setting would count as a change.
  if (std::isnan(value) || value == lights_.brightness()) return;
  lights_.setBrightness(value);
  writer_->apply(value);
  setHint({});
  emit brightnessChanged(value);
}

bool LightController::setText(const QString& text) {
  bool ok = false;
  // The C locale's notation whatever the interface's language, as "light.cfg" holds it.
  const double value = text.toDouble(&ok);
  if (!ok || !std::isfinite(value)) {
    QString shown = text.trimmed();
    if (shown.size() > kHintTextLength) shown = shown.left(kHintTextLength) + QStringLiteral("…");
    // Both arguments go into one arg call: chained calls would replace a "%2" that the operator
    // typed.
    setHint(QString(hintText_).arg(shown, this->text()));
    return false;
  }
  // Cleared here as well, because setBrightness returns early when the typed number equals the
  // current brightness.
  setHint({});
  setBrightness(value);
  return true;
}

void LightController::setStep(int step) {
  setBrightness(static_cast<double>(std::clamp(step, 0, kSteps)) / kSteps);
}

void LightController::setHint(const QString& hint) {
  if (hint == hint_) return;
  hint_ = hint;
  emit hintChanged(hint_);
}

}  // namespace brevakt::ui
