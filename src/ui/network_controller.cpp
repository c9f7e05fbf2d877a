#include "ui/network_controller.h"

#include <QFutureWatcher>
#include <QThreadPool>
#include <QVariant>
#include <QtConcurrent/QtConcurrentRun>
#include <deque>
#include <mutex>
#include <type_traits>
#include <utility>

namespace brevakt::ui {
namespace {

// Marks the watchers of runs that only ask the script something.
constexpr char kQuery[] = "brevaktQuery";

QString cut(const std::string& text) {
  QString s = QString::fromStdString(text);
  if (s.size() <= NetworkController::kMaxValueLength) return s;
  qsizetype keep = NetworkController::kMaxValueLength - 1;
  if (s.at(keep - 1).isHighSurrogate()) --keep;  // never leave half a character behind
  return s.left(keep) + QChar(0x2026);
}

StatusRows toRows(const device::StatusMap& map) {
  StatusRows rows;
  const auto& entries = map.entries();
  const auto shown = std::min<std::size_t>(entries.size(), NetworkController::kMaxRows);
  rows.reserve(static_cast<qsizetype>(shown) + 1);
  for (std::size_t i = 0; i < shown; ++i)
    rows.append({cut(entries[i].first), cut(entries[i].second)});
  if (entries.size() > shown) rows.append({QString(QChar(0x2026)), QString()});
  return rows;
}

QStringList toNames(const std::vector<std::string>& names) {
  QStringList list;
  const auto shown = std::min<std::size_t>(names.size(), NetworkController::kMaxNames);
  list.reserve(static_cast<qsizetype>(shown));
  // Names are kept whole: the chosen one goes back to the script as it came.
  for (std::size_t i = 0; i < shown; ++i) list.append(QString::fromStdString(names[i]));
  return list;
}

device::StatusMap statusOf(const device::Network& network, NetworkController::Interface which) {
  switch (which) {
    case NetworkController::Ethernet:
      return network.getEthMap();
    case NetworkController::WiFi:
      return network.getWiFiMap();
    case NetworkController::Cellular:
      break;
  }
  return network.get4GMap();
}

// The 4G switches of every visit, run one after the other in the order the operator made them:
// "open" and "close" running side by side could leave 4G in either state. A switch that was asked
// for still runs when the screen has gone by then.
class SwitchLane {
 public:
  void push(const device::Network& network, bool on) {
    std::lock_guard lock(mutex_);
    waiting_.emplace_back(&network, on);
    if (draining_) return;
    draining_ = true;
    networkScriptPool().start([this] { drain(); });
  }

 private:
  void drain() {
    for (;;) {
      std::pair<const device::Network*, bool> next;
      {
        std::lock_guard lock(mutex_);
        if (waiting_.empty()) {
          draining_ = false;
          return;
        }
        next = waiting_.front();
        waiting_.pop_front();
      }
      next.first->set4gStatus(next.second);
    }
  }

  std::mutex mutex_;
  std::deque<std::pair<const device::Network*, bool>> waiting_;
  bool draining_ = false;
};

SwitchLane& switchLane() {
  static SwitchLane* const lane = new SwitchLane;
  return *lane;
}

}  // namespace

QThreadPool& networkScriptPool() {
  // Runs mostly wait for the script, so more threads than cores is fine: the five runs of a visit,
  // a join and a 4G switch never queue behind each other.
  static QThreadPool* const pool = [] {
    auto* p = new QThreadPool;
    p->setMaxThreadCount(8);
    return p;
  }();
  return *pool;
}

NetworkController::NetworkController(device::Network& network, QObject* parent)
    : QObject(parent), network_(network) {}

NetworkController::~NetworkController() {
  // Queries that have not started yet are dropped (a join still runs); the watchers, our
  // children, die with us and with them every answer still to come.
  for (auto* watcher : findChildren<QFutureWatcherBase*>(Qt::FindDirectChildrenOnly)) {
    if (watcher->property(kQuery).toBool()) watcher->cancel();
  }
}

template <typename Job, typename Done>
void NetworkController::run(Job job, Done done, Kind kind) {
  using Result = std::invoke_result_t<Job>;
  auto* watcher = new QFutureWatcher<Result>(this);
  watcher->setProperty(kQuery, kind == Kind::Query);
  connect(watcher, &QFutureWatcherBase::finished, this,
          [watcher, done = std::move(done)]() mutable {
            watcher->deleteLater();
            if (watcher->isCanceled()) return;
            if constexpr (std::is_void_v<Result>) {
              done();
            } else {
              done(watcher->result());
            }
          });
  watcher->setFuture(QtConcurrent::run(&networkScriptPool(), std::move(job)));
}

// The names come after the Wi-Fi status and the 4G state after the 4G status (each waits for the
// answer before it), so the script is asked in the same order tab by tab.
void NetworkController::start() {
  setNamesLoading(true);
  setState4GLoading(true);
  queryStatus(WiFi, [this] { queryNames(); });
  queryStatus(Ethernet, {});
  queryStatus(Cellular, [this] { query4GState(); });
}

QString NetworkController::chosenSsid(const QString& option, const QString& typedName) {
  return option == kManualEntry ? typedName : option;
}

void NetworkController::refresh(Interface which) {
  if (tabs_[which].loading) return;
  queryStatus(which, {});
}

void NetworkController::setLoading(Interface which, bool loading) {
  if (tabs_[which].loading == loading) return;
  tabs_[which].loading = loading;
  emit loadingChanged(which, loading);
}

void NetworkController::queryStatus(Interface which, std::function<void()> then) {
  setLoading(which, true);
  const device::Network& network = network_;
  run([&network, which] { return toRows(statusOf(network, which)); },
      [this, which, then = std::move(then)](StatusRows rows) {
        statusArrived(which, std::move(rows));
        if (then) then();
      });
}

void NetworkController::statusArrived(Interface which, StatusRows rows) {
  const bool changed = tabs_[which].rows != rows;
  tabs_[which].rows = std::move(rows);
  // Rows first: whoever watches the end of loading finds the new rows in place.
  if (changed) emit statusChanged(which);
  setLoading(which, false);
}

void NetworkController::setNamesLoading(bool loading) {
  if (namesLoading_ == loading) return;
  namesLoading_ = loading;
  emit wifiNamesLoadingChanged(loading);
}

void NetworkController::setState4GLoading(bool loading) {
  if (state4GLoading_ == loading) return;
  state4GLoading_ = loading;
  emit state4GLoadingChanged(loading);
}

void NetworkController::queryNames() {
  const device::Network& network = network_;
  run([&network] { return toNames(network.getWiFiSSIDs()); },
      [this](QStringList names) {
        if (names != names_) {
          names_ = std::move(names);
          emit wifiNamesChanged(names_);
        }
        setNamesLoading(false);
      });
}

void NetworkController::query4GState() {
  const device::Network& network = network_;
  run([&network] { return network.check4Genabled(); },
      [this](bool enabled) {
        network_.setIs4GEnabled(enabled);
        setState4GLoading(false);
        // Like setting the box: a state other than the box's runs the change handler, so an
        // enabled 4G is switched on once more.
        setEnabled4G(enabled);
      });
}

void NetworkController::setEnabled4G(bool on) {
  if (on == enabled4G_) return;
  enabled4G_ = on;
  emit enabled4GChanged(on);
  network_.setIs4GEnabled(on);
  switchLane().push(network_, on);
}

void NetworkController::connectWiFi(const QString& ssid, const QString& password) {
  if (joining_) return;
  joining_ = true;
  emit joiningChanged(true);
  const device::Network& network = network_;
  run([&network, ssid = ssid.toStdString(),
       password = password.toStdString()] { network.connectWiFi(ssid, password); },
      [this, ssid] {
        joining_ = false;
        emit joiningChanged(false);
        emit wifiJoined(ssid);
      },
      Kind::Action);
}

}  // namespace brevakt::ui
