#include "ui/network_controller.h"

#include <atomic>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace brevakt::ui {
namespace {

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

}  // namespace

ScriptRunner::ScriptRunner(QObject* owner) : QObject(owner) {
  setObjectName("networkScriptRunner");
}

ScriptRunner::~ScriptRunner() = default;  // each lane runs what it holds before it ends

ScriptRunner& ScriptRunner::of(QObject* owner) {
  if (auto* runner =
          owner->findChild<ScriptRunner*>("networkScriptRunner", Qt::FindDirectChildrenOnly))
    return *runner;
  return *new ScriptRunner(owner);
}

void ScriptRunner::post(Lane lane, std::function<void()> job) {
  lanes_[static_cast<int>(lane)].Post(std::move(job));
}

void ScriptRunner::postSwitch(const device::Network& network, bool on) {
  ++switchesAsked_;
  post(Lane::FourG, [&network, on] { network.set4GStatus(on); });
}

void ScriptRunner::waitForIdle() {
  // Jobs never post to another lane: once each is empty in turn, all are.
  for (auto& lane : lanes_) lane.Flush();
}

NetworkController::NetworkController(device::Network& network, ScriptRunner& runner,
                                     QObject* parent)
    : QObject(parent), network_(network), runner_(runner) {
  poll_.setInterval(kAnswerPoll);
  connect(&poll_, &QTimer::timeout, this, &NetworkController::collectAnswers);
}

NetworkController::~NetworkController() {
  // The answers still to come go with us; queries that have not started never start (a join or a
  // switch still runs).
  for (auto& pending : pending_) pending.drop();
}

namespace {

// Where a run leaves its answer for the controller's thread.
template <typename Value>
struct Slot {
  std::mutex mutex;
  std::optional<Value> value;
  std::atomic<bool> dropped{false};
};

}  // namespace

template <typename Job, typename Done>
void NetworkController::run(ScriptRunner::Lane lane, Job job, Done done, Kind kind) {
  using Result = std::invoke_result_t<Job>;
  using Value = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;
  auto slot = std::make_shared<Slot<Value>>();
  const bool query = kind == Kind::Query;
  auto work = [slot, query, job = std::move(job)]() mutable {
    if (query && slot->dropped.load()) return;
    Value value = [&] {
      if constexpr (std::is_void_v<Result>) {
        job();
        return std::monostate{};
      } else {
        return job();
      }
    }();
    std::lock_guard lock(slot->mutex);
    slot->value = std::move(value);
  };
  runner_.post(lane, std::move(work));
  pending_.push_back({[slot, done = std::move(done)]() mutable {
                        std::optional<Value> value;
                        {
                          std::lock_guard lock(slot->mutex);
                          if (!slot->value) return false;
                          value = std::move(slot->value);
                        }
                        if constexpr (std::is_void_v<Result>) {
                          done();
                        } else {
                          done(std::move(*value));
                        }
                        return true;
                      },
                      [slot] { slot->dropped.store(true); }});
  if (!poll_.isActive()) poll_.start();
}

void NetworkController::collectAnswers() {
  // An answer may start the next run of its tab, which lands in pending_ meanwhile.
  std::vector<Pending> waiting = std::move(pending_);
  pending_.clear();
  std::vector<Pending> still;
  for (auto& pending : waiting) {
    if (!pending.deliver()) still.push_back(std::move(pending));
  }
  for (auto& pending : pending_) still.push_back(std::move(pending));
  pending_ = std::move(still);
  if (pending_.empty()) poll_.stop();
}

// The names come after the Wi-Fi status and the 4G state after the 4G status (each waits for the
// answer before it), so the script is asked in the same order tab by tab.
void NetworkController::start() {
  setNamesLoading(true);
  setState4GLoading(true);
  queryStatus(WiFi, [this] { queryNames(); });
  queryStatus(Ethernet, {});
  queryStatus(Cellular, [this] { query4GState(); });
  if (runner_.join) {
    joining_ = true;
    emit joiningChanged(true);
    watchJoin();
  }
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

// A tab's status queries run on the lane of the same number.
static_assert(static_cast<int>(ScriptRunner::Lane::Ethernet) == NetworkController::Ethernet &&
              static_cast<int>(ScriptRunner::Lane::WiFi) == NetworkController::WiFi &&
              static_cast<int>(ScriptRunner::Lane::Cellular) == NetworkController::Cellular);

void NetworkController::queryStatus(Interface which, std::function<void()> then) {
  setLoading(which, true);
  const device::Network& network = network_;
  run(
      static_cast<ScriptRunner::Lane>(which),
      [&network, which] { return toRows(statusOf(network, which)); },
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
  run(
      ScriptRunner::Lane::WiFi, [&network] { return toNames(network.getWiFiSSIDs()); },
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
  const auto asked = runner_.switchesAsked();
  run(
      ScriptRunner::Lane::FourG, [&network] { return network.check4GEnabled(); },
      [this, asked](bool enabled) {
        setState4GLoading(false);
        if (runner_.switchesAsked() != asked) {
          // A switch was asked for after this state: the operator's choice stands, and the box
          // shows it without switching again.
          const bool chosen = network_.is4GEnabled();
          if (chosen != enabled4G_) emit enabled4GChanged(enabled4G_ = chosen);
          return;
        }
        network_.setIs4GEnabled(enabled);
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
  runner_.postSwitch(network_, on);
}

void NetworkController::connectWiFi(const QString& ssid, const QString& password) {
  if (joining_ || runner_.join) return;
  auto join = std::make_shared<ScriptRunner::Join>();
  join->ssid = ssid;
  runner_.join = join;
  joining_ = true;
  emit joiningChanged(true);
  const device::Network& network = network_;
  runner_.post(ScriptRunner::Lane::Join,
               [join, &network, ssid = ssid.toStdString(), password = password.toStdString()] {
                 network.connectWiFi(ssid, password);
                 std::lock_guard lock(join->mutex);
                 join->done = true;
               });
  watchJoin();
}

// The join's end is picked up by whichever visit is there when it comes, and shown once.
void NetworkController::watchJoin() {
  std::weak_ptr<ScriptRunner::Join> watched = runner_.join;
  pending_.push_back({[this, watched] {
                        const auto join = watched.lock();
                        if (!join || join != runner_.join) return true;
                        {
                          std::lock_guard lock(join->mutex);
                          if (!join->done) return false;
                        }
                        runner_.join.reset();
                        joining_ = false;
                        emit joiningChanged(false);
                        emit wifiJoined(join->ssid);
                        return true;
                      },
                      [] {}});
  if (!poll_.isActive()) poll_.start();
}

}  // namespace brevakt::ui
