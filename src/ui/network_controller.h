#pragma once

#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/serial_queue.h"
#include "device/network.h"

namespace brevakt::ui {

// A status map as the screen shows it: key (with its ":") and value, in the script's order.
using StatusRows = QList<QPair<QString, QString>>;

// The lanes the network screen's script runs go to. A Wi-Fi scan or a join can take seconds, so
// each tab's queries have a lane of their own, the 4G state and switches another and the Wi-Fi join
// a fifth: the tabs run side by side, and each lane runs its jobs one at a time in the order they
// were posted. One runner lives with the window (of), so that a join or a 4G switch asked for on
// one visit still runs after the operator left the screen, and the switches of every visit keep
// their order. Only standard library locks pass work and answers between threads, so the thread
// sanitizer sees every hand-over (it cannot see Qt's own locks in an uninstrumented Qt).
// Threads: made and destroyed on the user-interface thread; any thread may post; a job runs on
// its lane's thread.
class ScriptRunner : public QObject {
  Q_OBJECT
 public:
  // The first three match NetworkController::Interface: the status queries of that tab (and the
  // Wi-Fi names after the Wi-Fi status).
  enum class Lane { Ethernet, WiFi, Cellular, FourG, Join };
  static constexpr int kLanes = 5;

  explicit ScriptRunner(QObject* owner);
  // Finishes what is queued, then ends its lanes.
  ~ScriptRunner() override;

  // The runner that lives with owner, made on first use.
  static ScriptRunner& of(QObject* owner);

  void post(Lane lane, std::function<void()> job);
  // A 4G switch after every job that reads or changes the 4G state posted before it (the FourG
  // lane): "open" and "close" running side by side could leave 4G in either state, and a state
  // read beside a slow "close" reads the state before it. User-interface thread.
  void postSwitch(const device::Network& network, bool on);
  // How many 4G switches were asked for so far, on any visit (user-interface thread): a 4G state
  // asked for before a switch is out of date once it comes back.
  std::uint64_t switchesAsked() const { return switchesAsked_; }

  // The Wi-Fi join under way or ended but not yet shown to the operator, null when there is none.
  // It lives here, not with a visit, so that a join outlives the screen it was asked on and its
  // outcome is shown on the next visit. User-interface thread, except for done, which the run
  // sets under the mutex.
  struct Join {
    QString ssid;
    std::mutex mutex;
    bool done = false;
  };
  std::shared_ptr<Join> join;
  // Returns once no job is queued or running (for tests and an orderly end). Not from a job.
  void waitForIdle();

 private:
  std::uint64_t switchesAsked_ = 0;
  common::SerialQueue lanes_[kLanes];  // last: drained before what their jobs use goes
};

// The network screen's logic. Every script run happens on a lane of the window's runner; the
// controller picks the answers up on its own thread (the user-interface thread, the only one that
// calls it) and hands them on there. Answers still to come when the controller goes are dropped,
// and queries that have not started by then never start. The network object must outlive the runs
// already under way (the core objects live as long as the process).
class NetworkController : public QObject {
  Q_OBJECT
 public:
  enum Interface { Ethernet, WiFi, Cellular };
  Q_ENUM(Interface)

  // The last option of the network names, for a name the operator types.
  static inline const QString kManualEntry = QStringLiteral("手动输入");
  // A script that prints far more than a status or a scan ever holds must not bury the screen:
  // rows and names past these counts are left out and long values are cut.
  static constexpr int kMaxRows = 100;
  static constexpr int kMaxNames = 256;
  static constexpr int kMaxValueLength = 256;

  // How often answers are looked for while runs are under way; nothing is looked for otherwise.
  static constexpr std::chrono::milliseconds kAnswerPoll{15};

  NetworkController(device::Network& network, ScriptRunner& runner, QObject* parent = nullptr);
  ~NetworkController() override;

  // Starts the queries of a visit. Each tab's runs keep their order (Wi-Fi status then the
  // network names; Ethernet status; 4G status then the 4G state), the tabs run side by side.
  void start();

  const StatusRows& status(Interface which) const { return tabs_[which].rows; }
  // A status query of that tab is under way; its rows are those of the previous answer.
  bool loading(Interface which) const { return tabs_[which].loading; }

  // The networks in reach, without the manual entry; they are asked for once per visit.
  const QStringList& wifiNames() const { return names_; }
  bool wifiNamesLoading() const { return namesLoading_; }

  // The state of the 4G check box.
  bool enabled4G() const { return enabled4G_; }
  // The 4G state has not come back from the script yet.
  bool state4GLoading() const { return state4GLoading_; }

  // A Wi-Fi join is under way, asked for on this visit or an earlier one.
  bool joining() const { return joining_; }

  // The name to join: the chosen option, or the typed name when the option is the manual entry.
  static QString chosenSsid(const QString& option, const QString& typedName);

 public slots:
  // Asks the script for that tab's status again; ignored while a query of the tab is under way.
  // The 4G state is not asked again.
  void refresh(Interface which);
  // The 4G check box's change handler: a change of state keeps it as the last known state and
  // switches 4G. Switches run one after the other, in the order they were made, even when the
  // screen goes before they are done.
  void setEnabled4G(bool on);
  // Joins a Wi-Fi network; wifiJoined follows when the script is done, whatever it did, on this
  // visit or, when the screen went meanwhile, on the next. Ignored while another join is under
  // way, also one asked for on an earlier visit. The password goes to the script only.
  void connectWiFi(const QString& ssid, const QString& password);

 signals:
  void statusChanged(NetworkController::Interface which);
  void loadingChanged(NetworkController::Interface which, bool loading);
  void wifiNamesChanged(const QStringList& names);
  void wifiNamesLoadingChanged(bool loading);
  void enabled4GChanged(bool on);
  void state4GLoadingChanged(bool loading);
  void joiningChanged(bool joining);
  void wifiJoined(const QString& ssid);

 private:
  struct Tab {
    StatusRows rows;
    bool loading = false;
  };

  // A query's run is dropped when the controller goes before it starts; an action's always runs.
  enum class Kind { Query, Action };
  // A run under way: deliver() hands its answer on and says true once there is one; drop() keeps
  // a query that has not started from starting.
  struct Pending {
    std::function<bool()> deliver;
    std::function<void()> drop;
  };
  template <typename Job, typename Done>
  void run(ScriptRunner::Lane lane, Job job, Done done, Kind kind = Kind::Query);
  void collectAnswers();

  void queryStatus(Interface which, std::function<void()> then);
  void statusArrived(Interface which, StatusRows rows);
  void setLoading(Interface which, bool loading);
  void setNamesLoading(bool loading);
  void setState4GLoading(bool loading);
  void queryNames();
  void query4GState();
  void watchJoin();

  device::Network& network_;
  ScriptRunner& runner_;
  Tab tabs_[3];
  QStringList names_;
  bool namesLoading_ = false;
  bool enabled4G_ = false;
  bool state4GLoading_ = false;
  bool joining_ = false;
  std::vector<Pending> pending_;
  QTimer poll_;
};

}  // namespace brevakt::ui
