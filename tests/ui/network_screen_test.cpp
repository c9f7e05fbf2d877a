/*
 * Checks the network panel in two layers: first NetworkController, which runs the network script
 * and turns its output into status rows, WiFi names and the 4G state, then the screen built on top
 * of it. The runs go through the ScriptRunner of the fixture's window, which outlives single
 * visits, so several tests leave a screen while a run is under way and look at what the next visit
 * finds. The usual course is to prepare the script's output or delay, start a controller or build
 * a screen, wait until it has settled, and compare rows and recorded calls. Before a test claims
 * that a run did not happen, it waits for the runner to be idle.
 */
#include <QtCore/qtestsupport_core.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "ui/network_controller.h"
#include "ui/panels.h"
#include "ui_fixture.h"

namespace brevakt::ui {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using Interface = NetworkController::Interface;
constexpr Interface kEthernet = NetworkController::Ethernet;
constexpr Interface kWiFi = NetworkController::WiFi;
constexpr Interface kCellular = NetworkController::Cellular;
constexpr Interface kAllInterfaces[] = {kEthernet, kWiFi, kCellular};

// What a card shows when the script gives nothing usable. The colon belongs to the key, as it does
// in rows read from output.
const StatusRows kFallbackRows = {{"ip:", "0.0.0.0"}, {"mac:", "00:00:00:00:00:00"}};

// Generous: sanitizer builds on a busy machine are slow, and a passing test never waits this long.
constexpr int kWait = 20000;

template <typename Pred>
bool waitUntil(Pred pred, int timeoutMs = kWait) {
  // qWaitFor keeps the event loop turning between its tries, without which no answer would be
  // delivered. It returns false when the time is up, so the caller has to assert the result.
  return QTest::qWaitFor(pred, timeoutMs);
}

Args statusArgs(Interface which) {
  switch (which) {
    case NetworkController::Ethernet:
      return {"eth", "status"};
    case NetworkController::WiFi:
      return {"wifi", "status"};
    case NetworkController::Cellular:
      break;
  }
  return {"4g", "status"};
}

std::string describe(const StatusRows& rows) {
  std::string out;
  for (const auto& [k, v] : rows) out += "[" + k.toStdString() + "|" + v.toStdString() + "]";
  return out;
}

// Gives answers that are in the time to be picked up, as a controller that is still there would.
void letAnswersArrive() {
  // Five poll periods, so that an answer that is ready is picked up even if a single poll comes
  // late.
  QTest::qWait(static_cast<int>(5 * NetworkController::kAnswerPoll.count()));
  // A test body runs outside the application's main loop, so objects released with deleteLater
  // might linger. Their deletion is sent by hand.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Every answer of the visit is in.
bool settled(const NetworkController& c) {
  // The status flags are not enough: the WiFi names and the 4G state are asked for after the
  // status of their tab and may still be out. A join counts as well, even one that an earlier
  // visit began.
  return std::none_of(std::begin(kAllInterfaces), std::end(kAllInterfaces),
                      [&](Interface i) { return c.loading(i); }) &&
         !c.wifiNamesLoading() && !c.state4GLoading() && !c.joining();
}

// Label and field texts of a form's rows from `from` on; a row without label has an empty one.
StatusRows formRows(QFormLayout* form, int from = 0) {
  StatusRows rows;
  for (int row = from; row < form->rowCount(); ++row) {
    // A role without an item and a field that is not a label both give an empty text. This is why
    // the row of the 4G check box reads as its caption and "".
    auto text = [&](QFormLayout::ItemRole role) {
      auto* item = form->itemAt(row, role);
      auto* label = item ? qobject_cast<QLabel*>(item->widget()) : nullptr;
      return label ? label->text() : QString();
    };
    // A widget across both columns is found under the spanning role, and such a row comes out as
    // {"", text}.
    const QString field = form->itemAt(row, QFormLayout::SpanningRole)
                              ? text(QFormLayout::SpanningRole)
                              : text(QFormLayout::FieldRole);
    rows.append({text(QFormLayout::LabelRole), field});
  }
  return rows;
}

// Puts a network script with a modem that has a state in place of the fake one: "4g open" turns it
// on at once, "4g close" takes its time before it is off, "4g isenabled" reads the state as it is
// when it starts and answers a moment later. Each run's first two arguments go to a line of
// modem.calls.
class ModemScript {
 public:
  // The script's directory must exist, as the state file and the call log are kept beside the
  // script.
  ModemScript(const std::filesystem::path& script, bool on) : dir_(script.parent_path()) {
    const std::string d = dir_.string();
    std::ofstream(dir_ / "modem.state") << (on ? "enabled\n" : "disabled\n");
    const auto tmp = dir_ / "modem.new";
    // The stream is a temporary that closes at the end of this statement, so the text is complete
    // on disk before the file is made executable.
    std::ofstream(tmp)
        << "#!/bin/sh\n"
           "d='"
        << d
        << "'\n"
           "echo \"$1 $2\" >> \"$d/modem.calls\"\n"
           "case \"$1 $2\" in\n"
           "  '4g open') echo enabled > \"$d/modem.state\" ;;\n"
           "  '4g close') sleep 0.5; echo disabled > \"$d/modem.state\" ;;\n"
           "  '4g isenabled') s=$(cat \"$d/modem.state\"); sleep 0.3; echo \"$s\" ;;\n"
           "esac\n";
    std::filesystem::permissions(tmp, std::filesystem::perms::owner_all);
    // Renaming within one directory replaces the old script in a single step, so a run can't start
    // a script that is half written or not yet executable.
    std::filesystem::rename(tmp, script);
  }
  // Call this when no switch is running: the shell empties the file before it writes the new word,
  // and at(0) throws when there is no line.
  std::string state() const { return lines("modem.state").at(0); }
  std::vector<std::string> calls() const { return lines("modem.calls"); }
  // The runs that read or change the 4G state after the last one with these arguments.
  std::vector<std::string> fourGCallsAfter(const std::string& call) const {
    auto all = calls();
    // The search runs backwards to find the last match, and base() of that reverse iterator points
    // just behind it. With the calls "4g status", "4g isenabled", "4g open", asking for "4g
    // isenabled" gives "4g open". If the call is not in the log, base() is the beginning and the
    // 4G runs of the whole log are returned.
    const auto it = std::find(all.rbegin(), all.rend(), call);
    std::vector<std::string> after;
    std::copy_if(it.base(), all.end(), std::back_inserter(after),
                 [](const std::string& c) { return c.starts_with("4g ") && c != "4g status"; });
    return after;
  }

 private:
  std::vector<std::string> lines(const char* file) const {
    std::vector<std::string> out;
    // A file that does not exist yet reads as no lines, so the log can be polled before the first
    // run.
    std::ifstream in(dir_ / file);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::filesystem::path dir_;
};

// Screens and controllers of a test share one window, and through it one ScriptRunner. Both are
// held in local variables, so they go before the window does.
class NetworkScreenTest : public UiTest {
 protected:
  std::size_t countCalls(const Args& args) const {
    const auto calls = script.calls();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), args));
  }
  // Where the first run with these arguments stands among all runs, -1 when there is none.
  long callIndex(const Args& args) const {
    // The arguments must match completely. As -1 lies below every real index, a check of the order
    // does not show that the earlier run took place; that needs a check of its own.
    const auto calls = script.calls();
    const auto it = std::find(calls.begin(), calls.end(), args);
    return it == calls.end() ? -1 : static_cast<long>(it - calls.begin());
  }

  std::unique_ptr<NetworkController> startController() {
    auto c = std::make_unique<NetworkController>(network, ScriptRunner::of(&window));
    // Returns with the queries still out, so a test can look at the loading state or call
    // waitSettled.
    c->start();
    return c;
  }
  void waitSettled(const NetworkController& c) {
    // A timeout ends this helper and marks the test as failed, but the test's next statement still
    // runs.
    ASSERT_TRUE(waitUntil([&] { return settled(c); }));
  }

  std::unique_ptr<QWidget> buildScreen() {
    // The window is the parent, yet the pointer owns the screen: a widget deleted early takes
    // itself off its parent's list, so it is not deleted twice.
    return std::unique_ptr<QWidget>(networkScreen(services, &window));
  }
  static NetworkController& controllerOf(QWidget* screen) {
    // The controller is part of the screen's object tree and dies with it, so the reference must
    // not be used after the screen is gone.
    auto* c = screen->findChild<NetworkController*>();
    EXPECT_NE(c, nullptr);
    return *c;
  }
  static QFormLayout* formOf(QWidget* screen, const char* card) {
    auto* box = screen->findChild<QGroupBox*>(card);
    EXPECT_NE(box, nullptr) << card;
    return box ? qobject_cast<QFormLayout*>(box->layout()) : nullptr;
  }
};

// ---- Controller ------------------------------------------------------------------------------

TEST_F(NetworkScreenTest, StatusRowsFollowTheScriptOutput) {
  struct Case {
    const char* output;
    StatusRows rows;
  };
  // Pairs are separated by commas, and a part counts when it has exactly one equals sign: "a=b=c",
  // "novalue" and "==" are dropped, while "=" gives an empty key and value. Spaces around both
  // sides go away. A repeated key keeps its first place and takes its last value, so "b=1,a=2,b=3"
  // yields b with 3 and then a with 2.
  const Case cases[] = {
      {"IP=192.168.1.20, MAC=aa:bb:cc:dd:ee:ff",
       {{"IP:", "192.168.1.20"}, {"MAC:", "aa:bb:cc:dd:ee:ff"}}},
      {"ip=1,ip=2", {{"ip:", "2"}}},
      {"a=b=c,novalue, x = y ,z=", {{"x:", "y"}, {"z:", ""}}},
      {"b=1,a=2,b=3", {{"b:", "3"}, {"a:", "2"}}},
      {"", kFallbackRows},
      {",,=,==", {{":", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    for (Interface which : kAllInterfaces) script.setOutputFor(statusArgs(which), c.output);
    auto controller = startController();
    waitSettled(*controller);
    for (Interface which : kAllInterfaces) {
      EXPECT_EQ(controller->status(which), c.rows)
          << int(which) << " " << describe(controller->status(which));
    }
  }
}

TEST_F(NetworkScreenTest, EachTabAsksForItsOwnInterface) {
  // Three different outputs, so that an answer put into the wrong tab would show.
  script.setOutputFor({"eth", "status"}, "IP=10.0.0.1");
  script.setOutputFor({"wifi", "status"}, "IP=192.168.4.2,SSID=Home");
  script.setOutputFor({"4g", "status"}, "IP=10.64.0.9,signal=-71");
  auto controller = startController();
  waitSettled(*controller);
  EXPECT_EQ(controller->status(kEthernet), (StatusRows{{"IP:", "10.0.0.1"}}));
  EXPECT_EQ(controller->status(kWiFi), (StatusRows{{"IP:", "192.168.4.2"}, {"SSID:", "Home"}}));
  EXPECT_EQ(controller->status(kCellular), (StatusRows{{"IP:", "10.64.0.9"}, {"signal:", "-71"}}));
}

TEST_F(NetworkScreenTest, AVisitRunsFiveQueriesInTabOrder) {
  // Slow runs, so that runs which did not wait for each other would overlap.
  script.setDelay(100ms);
  auto controller = startController();
  waitSettled(*controller);
  auto calls = script.calls();
  ASSERT_EQ(calls.size(), 5u);
  // The tabs ask side by side, so the order among them is not fixed. The calls are sorted to
  // compare them as a set, and the order is then checked within a tab.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<Args>{{"4g", "isenabled"},
                                      {"4g", "status"},
                                      {"eth", "status"},
                                      {"wifi", "list"},
                                      {"wifi", "status"}}));
  // The list of names has to wait for the status of the same tab, and so does the 4G state below.
  EXPECT_LT(callIndex({"wifi", "status"}), callIndex({"wifi", "list"}));
  EXPECT_LT(callIndex({"4g", "status"}), callIndex({"4g", "isenabled"}));
}

TEST_F(NetworkScreenTest, ScriptSilentFailingOrAbsentGivesTheFallback) {
  struct Case {
    const char* name;
    std::function<void()> setup;
  };
  const Case cases[] = {
      {"silent", [] {}},
      {"failing",
       [this] {
         // The output is well formed on purpose: with exit status 3 it has to be ignored, the
         // names and the 4G state included.
         script.setOutput("IP=10.0.0.1,MAC=aa");
         script.setOutputFor({"4g", "isenabled"}, "enabled");
         script.setOutputFor({"wifi", "list"}, "Home,Office");
         script.setError("netcli: busy");
         script.setExitStatus(3);
       }},
      {"absent", [this] { std::filesystem::remove(script.path()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    // Starts as enabled, so the check below shows that a failed query really switches the state
    // off instead of leaving it alone.
    network.setIs4GEnabled(true);
    auto controller = startController();
    waitSettled(*controller);
    for (Interface which : kAllInterfaces) {
      EXPECT_EQ(controller->status(which), kFallbackRows) << describe(controller->status(which));
    }
    EXPECT_TRUE(controller->wifiNames().isEmpty());
    EXPECT_FALSE(controller->enabled4G());
    EXPECT_FALSE(network.is4GEnabled());
    // An answer wrongly taken for "enabled" would have queued a "4g open"; once the runner is idle
    // it would be among the calls.
    ScriptRunner::of(&window).waitForIdle();
    EXPECT_EQ(countCalls({"4g", "open"}), 0u);
  }
}

TEST_F(NetworkScreenTest, NetworkNamesTrimmedWithoutEmptyOnes) {
  struct Case {
    const char* output;
    QStringList names;
  };
  // Names keep the script's order. Trimming also removes the line end, so "Cafe\n" becomes "Cafe",
  // and a name that is empty after trimming is left out.
  const Case cases[] = {
      {"Home, Office ,,Cafe\n", {"Home", "Office", "Cafe"}},
      {"", {}},
      {" , ,\n", {}},
      {"手机热点,Home", {"手机热点", "Home"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    script.setOutputFor({"wifi", "list"}, c.output);
    auto controller = startController();
    waitSettled(*controller);
    EXPECT_EQ(controller->wifiNames(), c.names);
  }
}

TEST_F(NetworkScreenTest, FourGStateSetsTheBoxAndAnEnabledOneIsSwitchedOnAgain) {
  struct Case {
    const char* output;
    bool enabled;
  };
  // Line breaks around the word are removed and nothing else, and case matters: "\nenabled\n\n"
  // counts as enabled, " enabled" and "Enabled" do not.
  const Case cases[] = {
      {"enabled", true},   {"enabled\n", true},   {"\nenabled\n\n", true}, {"Enabled", false},
      {" enabled", false}, {"enabled \n", false}, {"disabled\n", false},   {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    script.clearCalls();
    script.setOutputFor({"4g", "isenabled"}, c.output);
    // Starts from the opposite value, so the answer has to change it in both directions.
    network.setIs4GEnabled(!c.enabled);
    // Created without startController, because the signal has to be connected before start.
    NetworkController controller(network, ScriptRunner::of(&window));
    int boxChanges = 0;
    QObject::connect(&controller, &NetworkController::enabled4GChanged, [&](bool on) {
      ++boxChanges;
      EXPECT_EQ(on, c.enabled);
    });
    controller.start();
    waitSettled(controller);
    EXPECT_EQ(controller.enabled4G(), c.enabled);
    EXPECT_EQ(network.is4GEnabled(), c.enabled);
    // A new controller begins with the state off, so an answer of "disabled" is no change and
    // sends no signal.
    EXPECT_EQ(boxChanges, c.enabled ? 1 : 0);
    ScriptRunner::of(&window).waitForIdle();
    QCoreApplication::processEvents();
    // An enabled modem is told to open once more. That run follows the answer, so it is counted
    // after the runner has become idle.
    EXPECT_EQ(countCalls({"4g", "open"}), c.enabled ? 1u : 0u);
    EXPECT_EQ(countCalls({"4g", "close"}), 0u);
    if (c.enabled) {
      EXPECT_LT(callIndex({"4g", "isenabled"}), callIndex({"4g", "open"}));
    }
  }
}

TEST_F(NetworkScreenTest, ChangeHandlerKeepsTheStateAndSwitchesOneAtATime) {
  auto controller = startController();
  waitSettled(*controller);
  script.clearCalls();
  // Long enough that the first switch is still running when the calls below have all been made.
  script.setDelay(500ms);

  controller->setEnabled4G(true);
  // The state follows the call at once; the script catches up later.
  EXPECT_TRUE(network.is4GEnabled());
  controller->setEnabled4G(false);
  EXPECT_FALSE(network.is4GEnabled());
  controller->setEnabled4G(false);  // no change, no switch
  controller->setEnabled4G(true);
  EXPECT_TRUE(network.is4GEnabled());
  EXPECT_TRUE(controller->enabled4G());

  // The second switch waits for the first to end.
  ASSERT_TRUE(waitUntil([&] { return script.callCount() >= 1; }));
  EXPECT_EQ(script.callCount(), 1u);
  ASSERT_TRUE(waitUntil([&] { return script.callCount() >= 3; }));
  ScriptRunner::of(&window).waitForIdle();
  // Four calls gave three runs, because the repeated "off" was no change. The rest is neither
  // merged nor reordered, although the last switch equals the first.
  EXPECT_EQ(script.calls(), (std::vector<Args>{{"4g", "open"}, {"4g", "close"}, {"4g", "open"}}));
}

TEST_F(NetworkScreenTest, FourGSwitchIsNotUndoneByTheNextVisit) {
  ModemScript modem(script.path(), true);
  {
    auto screen = buildScreen();
    waitSettled(controllerOf(screen.get()));
    ScriptRunner::of(&window).waitForIdle();
    // The modem was on, so the first visit reads "enabled" and sends one open.
    ASSERT_EQ(modem.fourGCallsAfter("4g isenabled"), std::vector<std::string>{"4g open"});
    // Unticked, and the screen left and visited again while the slow close still runs.
    screen->findChild<QCheckBox*>("enable4G")->click();
  }
  auto screen = buildScreen();
  waitSettled(controllerOf(screen.get()));
  ScriptRunner::of(&window).waitForIdle();
  // An answer delivered now could start another run, so the runner is waited for a second time.
  letAnswersArrive();
  ScriptRunner::of(&window).waitForIdle();
  EXPECT_EQ(modem.state(), "disabled");
  EXPECT_FALSE(network.is4GEnabled());
  EXPECT_FALSE(screen->findChild<QCheckBox*>("enable4G")->isChecked());
  // The new visit's question was held back until the close had ended, so it read "disabled" and
  // nothing followed. Read during the half second of the close, the state would still have been
  // "enabled", and the visit would have sent an open and undone the operator's switch.
  EXPECT_EQ(modem.fourGCallsAfter("4g close"), std::vector<std::string>{"4g isenabled"});
}

TEST_F(NetworkScreenTest, FourGStateAskedBeforeASwitchIsNotApplied) {
  ModemScript modem(script.path(), false);
  auto controller = startController();
  // The operator's switch comes after the state was asked for, before it comes back.
  ASSERT_TRUE(waitUntil([&] {
    // The script logs the call before it reads the state and answers 0.3 seconds later, which
    // leaves time for the switch below.
    const auto calls = modem.calls();
    return std::find(calls.begin(), calls.end(), "4g isenabled") != calls.end();
  }));
  // Makes sure that the answer is still out; otherwise the test would not cover the case it is
  // about.
  ASSERT_TRUE(controller->state4GLoading());
  controller->setEnabled4G(true);
  waitSettled(*controller);
  ScriptRunner::of(&window).waitForIdle();
  letAnswersArrive();
  ScriptRunner::of(&window).waitForIdle();
  // The answer on its way says "disabled", as that was true when the state was read. It is older
  // than the switch and must not undo it.
  EXPECT_TRUE(controller->enabled4G());
  EXPECT_TRUE(network.is4GEnabled());
  EXPECT_EQ(modem.state(), "enabled");
  // There is one open from the operator's switch, and no second one from the answer.
  EXPECT_EQ(modem.fourGCallsAfter("4g isenabled"), std::vector<std::string>{"4g open"});
}

TEST_F(NetworkScreenTest, AJoinOutlivesItsVisitAndItsOutcomeShowsOnTheNext) {
  script.setDelay(400ms);
  {
    auto screen = buildScreen();
    waitSettled(controllerOf(screen.get()));
    // The screen is destroyed right after this call, with the join under way.
    controllerOf(screen.get()).connectWiFi("Home", "secret");
  }
  auto screen = buildScreen();
  auto& controller = controllerOf(screen.get());
  auto* connectButton = screen->findChild<QPushButton*>("wifiConnect");
  // This controller did not start the join but knows of it, so the state of a join is kept outside
  // the single visit.
  EXPECT_TRUE(controller.joining());
  EXPECT_FALSE(connectButton->isEnabled());
  controller.connectWiFi("Other", "other");  // one join at a time, whichever visit asked
  ASSERT_TRUE(waitUntil([&] { return window.findChild<QMessageBox*>("wifiJoinedInfo"); }));
  auto* info = window.findChild<QMessageBox*>("wifiJoinedInfo");
  EXPECT_EQ(info->text().toStdString(), "Connected to WiFi SSID: Home");
  EXPECT_FALSE(controller.joining());
  EXPECT_TRUE(connectButton->isEnabled());
  info->close();
  // The closed box has to be really gone, or the search for a second one at the end of the test
  // would find it again.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ScriptRunner::of(&window).waitForIdle();
  // Counted with the runner idle, so a join that had merely been queued would show here.
  EXPECT_EQ(countCalls({"wifi", "set", "Other", "other"}), 0u);

  // Shown once: the next visit has nothing to tell.
  screen.reset();
  script.setDelay(0ms);
  screen = buildScreen();
  waitSettled(controllerOf(screen.get()));
  letAnswersArrive();
  EXPECT_EQ(window.findChild<QMessageBox*>("wifiJoinedInfo"), nullptr);
}

TEST_F(NetworkScreenTest, RefreshAsksForThatStatusOnlyAndReplacesTheRows) {
  // An enabled 4G state, so the last line of the test can tell that a refresh leaves it alone.
  script.setOutputFor({"4g", "isenabled"}, "enabled");
  for (Interface which : kAllInterfaces) script.setOutputFor(statusArgs(which), "IP=10.0.0.1,A=1");
  auto controller = startController();
  waitSettled(*controller);
  // The "4g open" that follows the enabled state has to end first, or it would turn up among the
  // calls of the first refresh.
  ScriptRunner::of(&window).waitForIdle();
  QCoreApplication::processEvents();

  int statusChanges = 0;
  QObject::connect(controller.get(), &NetworkController::statusChanged,
                   [&](Interface) { ++statusChanges; });
  for (Interface which : kAllInterfaces) {
    SCOPED_TRACE(int(which));
    script.clearCalls();
    statusChanges = 0;
    script.setOutputFor(statusArgs(which), "B=2,IP=10.0.0.2");
    controller->refresh(which);
    // The flag is set within the call, before any script has run, and this is what lets the second
    // refresh be turned away.
    EXPECT_TRUE(controller->loading(which));
    controller->refresh(which);  // already under way: not asked twice
    ASSERT_TRUE(waitUntil([&] { return !controller->loading(which); }));
    // The rows are replaced and not merged: the old "A" is gone, and the order is that of the new
    // output.
    EXPECT_EQ(controller->status(which), (StatusRows{{"B:", "2"}, {"IP:", "10.0.0.2"}}));
    EXPECT_EQ(statusChanges, 1);
    ScriptRunner::of(&window).waitForIdle();
    EXPECT_EQ(script.calls(), (std::vector<Args>{statusArgs(which)}));

    // The same answer again changes nothing.
    controller->refresh(which);
    ASSERT_TRUE(waitUntil([&] { return !controller->loading(which); }));
    // The signal reports changed rows and not finished queries, so the count stays at 1 although a
    // second answer came in.
    EXPECT_EQ(statusChanges, 1);
  }
  EXPECT_TRUE(controller->enabled4G());
}

TEST_F(NetworkScreenTest, JoinPassesNameAndPasswordUnchangedAndNeverPrintsThePassword) {
  // Both strings hold characters that the list format or a shell would treat specially: commas,
  // equals signs, quotes and a command substitution. They arrive unchanged only as separate
  // arguments that no shell reads.
  const QString ssid = "Café net, 2=\"x\"";
  const QString password = "p@ss, w=rd ' \"$(reboot)";
  // The signal comes for exit status 1 as well as for 0.
  for (const int status : {0, 1}) {
    SCOPED_TRACE(status);
    script.clearCalls();
    script.setExitStatus(status);
    // The controller is not started, so the join is the only run to be recorded.
    NetworkController controller(network, ScriptRunner::of(&window));
    QStringList joined;
    QObject::connect(&controller, &NetworkController::wifiJoined,
                     [&](const QString& name) { joined.append(name); });
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    controller.connectWiFi(ssid, password);
    EXPECT_TRUE(controller.joining());
    controller.connectWiFi("other", "other");  // one join at a time
    // The result is kept and asserted after both captures have ended. An assertion that returned
    // before that would leave the output of later tests captured.
    const bool done = waitUntil([&] { return !joined.isEmpty(); });
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done);
    EXPECT_EQ(joined, QStringList{ssid});
    EXPECT_FALSE(controller.joining());
    EXPECT_EQ(script.calls(),
              (std::vector<Args>{{"wifi", "set", ssid.toStdString(), password.toStdString()}}));
    EXPECT_NE(out.find(ssid.toStdString()), std::string::npos) << out;
    // The first letters are enough to look for, so a password printed with quoting or cut short
    // would be found too.
    EXPECT_EQ(out.find("p@ss"), std::string::npos) << out;
    EXPECT_EQ(err.find("p@ss"), std::string::npos) << err;
  }
}

TEST_F(NetworkScreenTest, ChosenNameIsTheOptionOrTheTypedOneForManualEntry) {
  // The typed name counts for manual entry alone; an empty option stays empty even when something
  // was typed.
  EXPECT_EQ(NetworkController::chosenSsid("Home", "typed"), "Home");
  EXPECT_EQ(NetworkController::chosenSsid(NetworkController::kManualEntry, "typed"), "typed");
  EXPECT_EQ(NetworkController::chosenSsid(NetworkController::kManualEntry, ""), "");
  EXPECT_EQ(NetworkController::chosenSsid("", "typed"), "");
}

TEST_F(NetworkScreenTest, AnswersForAGoneControllerAreDropped) {
  script.setOutputFor({"4g", "isenabled"}, "enabled");
  // Keeps the first answers away until the controller has been destroyed.
  script.setDelay(300ms);
  // With the state off, an "enabled" that was applied after all would be visible at the end.
  network.setIs4GEnabled(false);
  {
    NetworkController controller(network, ScriptRunner::of(&window));
    controller.start();
  }
  // First the runs end, then their answers get time to be delivered, and then anything those
  // answers might have started is waited for.
  ScriptRunner::of(&window).waitForIdle();
  letAnswersArrive();
  ScriptRunner::of(&window).waitForIdle();
  // The first run of each tab may have started; nothing that waits for an answer follows.
  EXPECT_LE(script.callCount(), 3u);
  EXPECT_EQ(countCalls({"wifi", "list"}), 0u);
  EXPECT_EQ(countCalls({"4g", "isenabled"}), 0u);
  EXPECT_FALSE(network.is4GEnabled());
}

// ---- Screen ----------------------------------------------------------------------------------

TEST_F(NetworkScreenTest, ThreeTabsWithTheirCardsAndRows) {
  script.setOutputFor({"eth", "status"}, "IP=192.168.1.20, MAC=aa:bb:cc:dd:ee:ff");
  script.setOutputFor({"wifi", "status"}, "IP=192.168.4.2,SSID=Home");
  script.setOutputFor({"4g", "status"}, "<b>IMEI</b>=<i>86</i>");
  auto screen = buildScreen();
  auto& controller = controllerOf(screen.get());
  waitSettled(controller);

  auto* tabs = screen->findChild<QTabWidget*>("networkTabs");
  ASSERT_NE(tabs, nullptr);
  EXPECT_EQ(tabs->tabPosition(), QTabWidget::North);
  ASSERT_EQ(tabs->count(), 3);
  // The tabs begin with WiFi, so Ethernet has index 1.
  EXPECT_EQ(tabs->tabText(0), "WiFi");
  EXPECT_EQ(tabs->tabText(1), "Ethernet");
  EXPECT_EQ(tabs->tabText(2), "4G");
  EXPECT_EQ(screen->findChild<QGroupBox*>("wifiCard")->title(), "WiFi:");
  EXPECT_EQ(screen->findChild<QGroupBox*>("ethernetCard")->title(), "Ethernet:");
  EXPECT_EQ(screen->findChild<QGroupBox*>("cellularCard")->title(), "4G:");

  EXPECT_EQ(formRows(formOf(screen.get(), "ethernetCard")),
            (StatusRows{{"IP:", "192.168.1.20"}, {"MAC:", "aa:bb:cc:dd:ee:ff"}}));
  EXPECT_EQ(formRows(formOf(screen.get(), "wifiCard")),
            (StatusRows{{"IP:", "192.168.4.2"}, {"SSID:", "Home"}}));
  // Script output is shown as text, never as markup.
  EXPECT_EQ(formRows(formOf(screen.get(), "cellularCard")),
            (StatusRows{{services.tr("EnableStatus"), ""}, {"<b>IMEI</b>:", "<i>86</i>"}}));
  for (auto* label : screen->findChildren<QLabel*>()) {
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
  }
  EXPECT_EQ(screen->findChild<QPushButton*>("ethernetRefresh")->text(), services.tr("Refresh"));
  EXPECT_EQ(screen->findChild<QPushButton*>("wifiRefresh")->text(), services.tr("Refresh"));
  EXPECT_EQ(screen->findChild<QPushButton*>("cellularRefresh")->text(), services.tr("Refresh"));
  EXPECT_EQ(screen->findChild<QPushButton*>("wifiConnect")->text(), "Connect");
}

TEST_F(NetworkScreenTest, ScreenShowsLoadingAndStaysResponsiveWhileTheScriptIsSlow) {
  script.setOutputFor({"eth", "status"}, "IP=10.0.0.1");
  script.setDelay(1000ms);
  auto screen = buildScreen();
  auto& controller = controllerOf(screen.get());
  auto* ethernet = formOf(screen.get(), "ethernetCard");
  auto* refresh = screen->findChild<QPushButton*>("ethernetRefresh");
  auto* enabled = screen->findChild<QCheckBox*>("enable4G");

  // The screen is there before any answer, saying so.
  EXPECT_EQ(formRows(ethernet), (StatusRows{{"", "Loading…"}}));
  EXPECT_FALSE(refresh->isEnabled());
  EXPECT_FALSE(enabled->isEnabled());
  // The event loop keeps turning while the script sleeps.
  bool ticked = false;
  // A timer with no delay fires as soon as the event loop gets a turn.
  QTimer::singleShot(0, screen.get(), [&] { ticked = true; });
  ASSERT_TRUE(waitUntil([&] { return ticked; }));
  // Still loading, so the tick came while the script was running and not after it had finished.
  EXPECT_TRUE(controller.loading(kEthernet));
  auto* tabs = screen->findChild<QTabWidget*>("networkTabs");
  tabs->setCurrentIndex(1);
  EXPECT_EQ(tabs->currentIndex(), 1);

  // The WiFi and 4G tabs run two queries one after the other, so with this delay settling takes
  // about two seconds.
  ASSERT_TRUE(waitUntil([&] { return settled(controller); }));
  EXPECT_EQ(formRows(ethernet), (StatusRows{{"IP:", "10.0.0.1"}}));
  EXPECT_TRUE(refresh->isEnabled());
  EXPECT_TRUE(enabled->isEnabled());

  script.setOutputFor({"eth", "status"}, "IP=10.0.0.2");
  // The click puts the loading row in place at once, which is why the next line checks it without
  // waiting.
  refresh->click();
  EXPECT_EQ(formRows(ethernet), (StatusRows{{"", "Loading…"}}));
  ASSERT_TRUE(waitUntil([&] { return !controller.loading(kEthernet); }));
  EXPECT_EQ(formRows(ethernet), (StatusRows{{"IP:", "10.0.0.2"}}));
}

TEST_F(NetworkScreenTest, LeavingTheScreenDropsItsAnswers) {
  script.setDelay(300ms);
  {
    auto screen = buildScreen();
    auto& controller = controllerOf(screen.get());
    // The visit's own queries have to be finished, so that the join is the one run left when the
    // screen goes.
    waitSettled(controller);
    controller.connectWiFi("Home", "secret");
  }
  ScriptRunner::of(&window).waitForIdle();
  letAnswersArrive();
  // Leaving the screen does not cancel a join; it is carried out once, and only its message has
  // nobody to show it.
  EXPECT_EQ(countCalls({"wifi", "set", "Home", "secret"}), 1u);
  EXPECT_EQ(window.findChild<QMessageBox*>(), nullptr);
  EXPECT_EQ(window.findChild<QDialog*>("connectWiFiDialog"), nullptr);

  script.clearCalls();
  // This visit ends before its first answers. Statuses may still be asked for, but the names and
  // the 4G state depend on an answer and must not follow.
  buildScreen().reset();
  ScriptRunner::of(&window).waitForIdle();
  letAnswersArrive();
  ScriptRunner::of(&window).waitForIdle();
  EXPECT_EQ(countCalls({"wifi", "list"}), 0u);
  EXPECT_EQ(countCalls({"4g", "isenabled"}), 0u);
}

TEST_F(NetworkScreenTest, FourGBoxRunsTheHandlerAndRefreshKeepsItFirst) {
  script.setOutputFor({"4g", "isenabled"}, "enabled\n");
  script.setOutputFor({"4g", "status"}, "IP=10.64.0.9");
  auto screen = buildScreen();
  auto& controller = controllerOf(screen.get());
  waitSettled(controller);
  auto* box = screen->findChild<QCheckBox*>("enable4G");
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->isChecked());
  // The box was ticked by the script's answer, which also sends an open. It is waited for here so
  // that the later calls can be told apart.
  ASSERT_TRUE(waitUntil([&] { return countCalls({"4g", "open"}) == 1; }));

  box->click();
  EXPECT_FALSE(box->isChecked());
  EXPECT_FALSE(network.is4GEnabled());
  // The close must have been recorded before the calls are cleared, or it would appear in the list
  // that the refresh is measured by.
  ASSERT_TRUE(waitUntil([&] { return countCalls({"4g", "close"}) == 1; }));

  script.clearCalls();
  script.setOutputFor({"4g", "status"}, "IP=10.64.0.10,rssi=-70");
  screen->findChild<QPushButton*>("cellularRefresh")->click();
  ASSERT_TRUE(waitUntil([&] { return !controller.loading(kCellular); }));
  auto* form = formOf(screen.get(), "cellularCard");
  // The same widget and not a new one: a refresh exchanges the status rows below it and keeps the
  // box in the first row, with its state.
  EXPECT_EQ(form->itemAt(0, QFormLayout::FieldRole)->widget(), box);
  EXPECT_EQ(
      formRows(form),
      (StatusRows{{services.tr("EnableStatus"), ""}, {"IP:", "10.64.0.10"}, {"rssi:", "-70"}}));
  EXPECT_FALSE(box->isChecked());
  ScriptRunner::of(&window).waitForIdle();
  // A refresh of the card asks for the status and nothing more; it neither reads the 4G state nor
  // switches it.
  EXPECT_EQ(script.calls(), (std::vector<Args>{{"4g", "status"}}));
}

TEST_F(NetworkScreenTest, ConnectDialogOffersTheNamesAndManualEntry) {
  script.setOutputFor({"wifi", "list"}, "Home, Office ,,Cafe");
  auto screen = buildScreen();
  auto& controller = controllerOf(screen.get());
  waitSettled(controller);

  // The dialog hangs below the window and exists before the button is pressed, so its contents can
  // be checked while it is hidden.
  auto* dialog = window.findChild<QDialog*>("connectWiFiDialog");
  ASSERT_NE(dialog, nullptr);
  auto* ssid = dialog->findChild<QComboBox*>("ssid");
  auto* typed = dialog->findChild<QLineEdit*>("typedSsid");
  auto* password = dialog->findChild<QLineEdit*>("password");
  ASSERT_TRUE(ssid && typed && password);
  QStringList options;
  for (int i = 0; i < ssid->count(); ++i) options << ssid->itemText(i);
  EXPECT_EQ(options, (QStringList{"Home", "Office", "Cafe", "手动输入"}));
  EXPECT_EQ(ssid->placeholderText(), "(Select one)");
  // Nothing is chosen at first, which is what lets the placeholder show.
  EXPECT_EQ(ssid->currentIndex(), -1);
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  // isVisible would be false for anything in a dialog that is not open. isVisibleTo asks whether
  // the label would show if the dialog did.
  EXPECT_FALSE(dialog->findChild<QLabel*>("ssidLoading")->isVisibleTo(dialog));

  screen->findChild<QPushButton*>("wifiConnect")->click();
  ASSERT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->windowTitle(), "Connect WiFi");
  EXPECT_TRUE(dialog->isModal());
  EXPECT_FALSE(typed->isVisible());
  // Index 3 is the manual entry, behind the three names. The line for a typed name shows for this
  // choice and hides for the others.
  ssid->setCurrentIndex(3);
  EXPECT_TRUE(typed->isVisible());
  ssid->setCurrentIndex(1);
  EXPECT_FALSE(typed->isVisible());
  ssid->setCurrentIndex(3);
  typed->setText("Hidden Net");
  password->setText("s3cret, x");
  dialog->findChild<QPushButton*>("connectConfirm")->click();
  EXPECT_FALSE(dialog->isVisible());

  ASSERT_TRUE(waitUntil([&] { return window.findChild<QMessageBox*>("wifiJoinedInfo"); }));
  auto* info = window.findChild<QMessageBox*>("wifiJoinedInfo");
  EXPECT_EQ(info->windowTitle(), "Connect WiFi");
  EXPECT_EQ(info->text(), "Connected to WiFi SSID: Hidden Net");
  EXPECT_EQ(info->textFormat(), Qt::PlainText);
  // The comma and the space in the password arrive as part of one argument.
  EXPECT_EQ(countCalls({"wifi", "set", "Hidden Net", "s3cret, x"}), 1u);
  info->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  // The rows stay as they were; a listed name wins over the typed one.
  screen->findChild<QPushButton*>("wifiConnect")->click();
  // It is the same dialog object as before, so the manual choice, the typed name and the password
  // are still in it.
  EXPECT_TRUE(typed->isVisible());
  EXPECT_EQ(typed->text(), "Hidden Net");
  ssid->setCurrentIndex(0);
  dialog->findChild<QPushButton*>("connectConfirm")->click();
  ASSERT_TRUE(waitUntil([&] { return countCalls({"wifi", "set", "Home", "s3cret, x"}) == 1; }));
  // The connect button is disabled while a join runs, so the next click would do nothing before
  // this one has ended.
  ASSERT_TRUE(waitUntil([&] { return !controller.joining(); }));

  // Dismissing joins nothing.
  script.clearCalls();
  screen->findChild<QPushButton*>("wifiConnect")->click();
  dialog->findChild<QPushButton*>("connectCancel")->click();
  EXPECT_FALSE(dialog->isVisible());
  QCoreApplication::processEvents();
  // Counting is worth something only with the runner idle; a join started by the dialog would have
  // been recorded by then.
  ScriptRunner::of(&window).waitForIdle();
  EXPECT_EQ(script.callCount(), 0u);
  EXPECT_EQ(dialog->findChild<QPushButton*>("connectCancel")->text(), services.tr("Cancel"));
}

TEST_F(NetworkScreenTest, ManualEntryIsTheOnlyOptionWithoutNamesAndNamesArriveLater) {
  script.setDelay(800ms);
  script.setOutputFor({"wifi", "list"}, "Home");
  auto screen = buildScreen();
  auto& controller = controllerOf(screen.get());
  auto* dialog = window.findChild<QDialog*>("connectWiFiDialog");
  auto* ssid = dialog->findChild<QComboBox*>("ssid");
  // The names are still being asked for, so the manual entry is the one choice there is.
  ASSERT_EQ(ssid->count(), 1);
  EXPECT_EQ(ssid->itemText(0), "手动输入");
  EXPECT_TRUE(dialog->findChild<QLabel*>("ssidLoading")->isVisibleTo(dialog));

  // Chosen before the names come: the choice stays.
  ssid->setCurrentIndex(0);
  waitSettled(controller);
  EXPECT_EQ(ssid->count(), 2);
  EXPECT_EQ(ssid->itemText(0), "Home");
  // "Home" was put in front, so the manual entry moved from index 0 to 1. The selection has to
  // follow the entry and not the number.
  EXPECT_EQ(ssid->currentText(), "手动输入");
  EXPECT_FALSE(dialog->findChild<QLabel*>("ssidLoading")->isVisibleTo(dialog));
}

TEST_F(NetworkScreenTest, OutputOfAnyShapeNeverBreaksTheScreen) {
  std::string binary;
  // 37 and 256 have no common factor, so each block of 256 steps produces every byte value once.
  // The 4096 bytes hold sixteen such rounds, with zero bytes, commas and equals signs among them.
  for (int i = 0; i < 4096; ++i) binary += static_cast<char>(i * 37 % 256);
  std::string manyPairs;
  for (int i = 0; i < 50000; ++i) manyPairs += "k" + std::to_string(i) + "=v,";
  // The first value is 1 << 20, or 1048576, letters long and has to be cut before it reaches a
  // label.
  const std::string longValue = "k=" + std::string(1 << 20, 'x') + ",IP=\xff\xfe\x00\x01";
  std::string manyNames;
  for (int i = 0; i < 20000; ++i) manyNames += "net" + std::to_string(i) + ",";
  // The entry with an explicit length keeps its zero bytes, at which a string made from a plain
  // literal would end. The last one follows a valid four-byte character with 300 bytes that are
  // not valid UTF-8.
  const std::string cases[] = {binary,
                               manyPairs,
                               longValue,
                               manyNames,
                               ",,,===,,=",
                               "a=1\nb=2\r\n",
                               std::string("\0=\0,\0\0", 7),
                               "IP=\xf0\x9f\x98\x80=x," + std::string(300, '\xe4')};
  for (const auto& output : cases) {
    SCOPED_TRACE(output.substr(0, 40));
    script.setOutput(output);
    auto screen = buildScreen();
    screen->resize(640, 540);
    auto& controller = controllerOf(screen.get());
    waitSettled(controller);
#if !defined(__SANITIZE_THREAD__)
    // Not under the thread sanitizer: Qt draws with threads of its own whose locks it cannot see.
    EXPECT_FALSE(screen->grab().isNull());
#endif
    for (const char* card : {"ethernetCard", "wifiCard", "cellularCard"}) {
      auto* form = formOf(screen.get(), card);
      // Two more than the limit: one row for the mark that says the list was cut, and one for the
      // check box of the 4G card.
      EXPECT_LE(form->rowCount(), NetworkController::kMaxRows + 2) << card;
    }
    for (Interface which : kAllInterfaces) {
      for (const auto& [key, value] : controller.status(which)) {
        EXPECT_LE(key.size(), NetworkController::kMaxValueLength);
        EXPECT_LE(value.size(), NetworkController::kMaxValueLength);
      }
    }
    auto* ssid = window.findChild<QDialog*>("connectWiFiDialog")->findChild<QComboBox*>("ssid");
    // One more than the limit, for the manual entry, which stays last however many names there
    // are.
    EXPECT_LE(ssid->count(), NetworkController::kMaxNames + 1);
    EXPECT_EQ(ssid->itemText(ssid->count() - 1), "手动输入");
    screen.reset();
    // The dialog is searched for below the window, so the old one must be gone before the next
    // round looks for its own.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Runs left over from this round must not read the output that is set for the next one.
    ScriptRunner::of(&window).waitForIdle();
  }
}

TEST_F(NetworkScreenTest, LongListsAreCutWithAMark) {
  std::string manyPairs;
  // Five pairs more than are kept.
  for (int i = 0; i < NetworkController::kMaxRows + 5; ++i) {
    manyPairs += "k" + std::to_string(i) + "=v,";
  }
  script.setOutputFor({"eth", "status"}, manyPairs);
  script.setOutputFor({"wifi", "status"}, "IP=" + std::string(1000, '1'));
  auto controller = startController();
  waitSettled(*controller);
  const auto& rows = controller->status(kEthernet);
  // The mark takes a row of its own behind the kept ones; the rows are kept from the front,
  // starting with k0.
  ASSERT_EQ(rows.size(), NetworkController::kMaxRows + 1);
  EXPECT_EQ(rows.front(), (QPair<QString, QString>{"k0:", "v"}));
  EXPECT_EQ(rows.back().first, "…");
  const QString value = controller->status(kWiFi).at(0).second;
  // Here the mark counts towards the length: the value of 1000 digits is cut so that it fills the
  // limit exactly, with the mark as its last character.
  EXPECT_EQ(value.size(), NetworkController::kMaxValueLength);
  EXPECT_TRUE(value.endsWith("…"));
}

}  // namespace
}  // namespace brevakt::ui
