#include "ui/advanced_controller.h"

#include <spdlog/spdlog.h>

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include "ui/services.h"

namespace brevakt::ui {

QString modeName(int mode) {
  switch (mode) {
    case MATCH:
      return QStringLiteral("Match");
    case LOOKUP:
      return QStringLiteral("Lookup");
    default:
      return QStringLiteral("Normal");
  }
}

namespace {

// Raises a request flag only from idle: a second press while the request waits or its dialog is
// open must not bring a second dialog once the first one closes.
void request(std::atomic<int>& flag) {
  int idle = shottings::kIdle;
  flag.compare_exchange_strong(idle, shottings::kRequested);
}

}  // namespace

AdvancedController::AdvancedController(Services& services, QObject* keeper, AdvancedOptions options,
                                       QObject* parent)
    : QObject(parent),
      services_(services),
      keeper_(keeper ? keeper : QCoreApplication::instance()),
      options_(options),
      refreshTimer_(new QTimer(this)),
      precise_(services.prefs.Bool(QStringLiteral("PreciseScoring"), false)) {
  refresh();
  // The camera loop writes the centre from its own task. The queued call goes through the
  // application object, which outlives every screen, and finds out there whether this controller
  // still exists: a listener call may still be under way while the destructor unregisters it.
  QPointer<AdvancedController> self(this);
  centerListener_ = services_.shared.targetCenter.listen([self](const std::string& text) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, text = QString::fromStdString(text)] {
          if (self) self->setTargetCenter(text);
        },
        Qt::QueuedConnection);
  });
  // Read after listening, so that no text set meanwhile is missed.
  setTargetCenter(QString::fromStdString(services_.shared.targetCenter.get()));

  refreshTimer_->setObjectName(QStringLiteral("refreshTimer"));
  connect(refreshTimer_, &QTimer::timeout, this, &AdvancedController::refresh);
  refreshTimer_->start(options_.refreshPeriod);
}

AdvancedController::~AdvancedController() {
  services_.shared.targetCenter.unlisten(centerListener_);
}

void AdvancedController::refresh() {
  const auto id = QString::fromStdString(services_.link.id.Get());
  if (id != targetId_) emit targetIdChanged(targetId_ = id);
  const auto gun = QString::fromStdString(services_.shared.gunMode.get());
  if (gun != gunMode_) emit gunModeChanged(gunMode_ = gun);
  const auto mode = modeName(services_.link.mode.Get());
  if (mode != targetMode_) emit targetModeChanged(targetMode_ = mode);
}

void AdvancedController::setTargetCenter(const QString& text) {
  if (text != targetCenter_) emit targetCenterChanged(targetCenter_ = text);
}

void AdvancedController::setPreciseScoring(bool on) {
  if (on == precise_) return;
  services_.prefs.SetBool(QStringLiteral("PreciseScoring"), on);
  if (services_.vision) services_.vision->center.setPrecise(on);
  spdlog::info("Precise scoring: {}", on);
  emit preciseScoringChanged(precise_ = on);
}

void AdvancedController::requestTargetIdChange() {
  request(services_.shared.targetIdChangeFlag);
}

void AdvancedController::requestCalibration() {
  request(services_.shared.calibrationFlag);
}

void AdvancedController::enterMatchMode(std::function<void()> ended) {
  auto& mode = services_.link.mode;
  mode.SetMode(MATCH);
  refresh();
  QTimer::singleShot(options_.matchDuration, keeper_, [&mode, ended = std::move(ended)] {
    mode.SetMode(NORMAL);
    if (ended) ended();
  });
}

}  // namespace brevakt::ui
