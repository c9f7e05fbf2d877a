/*
 * Drives the advanced settings screen and its controller against the fixture's services and
 * window, and checks what the operator would see. Changes in link and shared reach the labels of a
 * shown screen through a refresh timer or a listener, so those checks wait while the event loop
 * runs. The direct effects of a click, such as a raised flag or a new caption, are checked without
 * a wait. Some tests destroy the screen and build another on the same services, to tell what ends
 * with a visit from what outlives it.
 */
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <memory>
#include <thread>

#include "ui/advanced_controller.h"
#include "ui/panels.h"
#include "ui_fixture.h"

namespace brevakt::ui {
namespace {

using namespace std::chrono_literals;

// Lets the event loop run until cond holds, for at most 5 s.
#define EXPECT_EVENTUALLY(cond) \
  EXPECT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>(cond); }, 5000)) << #cond

class AdvancedScreenTest : public UiTest {
 protected:
  // The caller owns the screen, so resetting the pointer plays the part of leaving the panel. It
  // is shown because isVisible() on a child, such as the calibration hint, stays false while its
  // ancestors are hidden.
  std::unique_ptr<QWidget> build() {
    std::unique_ptr<QWidget> screen(advancedScreen(services, &window, fast));
    screen->show();
    return screen;
  }

  template <class T = QLabel>
  static T* find(QObject* root, const char* name) {
    // A missing widget fails the test by name but does not stop it, and null goes back to the
    // caller. Tests that must not go on without the widget add their own ASSERT.
    auto* found = root->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
  }

  // A refresh every 20 ms makes label changes appear quickly. Match mode of 300 ms is short enough
  // to wait for, and is the lower bound in the elapsed-time checks.
  AdvancedOptions fast{.refreshPeriod = 20ms, .matchDuration = 300ms};
};

TEST(ModeName, NamesMatchAndLookupAndAnythingElseNormal) {
  // 3 and -1 stand for numbers outside the named modes; they must still yield a name that can be
  // shown.
  const std::pair<int, const char*> cases[] = {
      {NORMAL, "Normal"}, {MATCH, "Match"}, {LOOKUP, "Lookup"}, {3, "Normal"}, {-1, "Normal"}};
  for (const auto& [mode, name] : cases) EXPECT_EQ(modeName(mode), name) << mode;
}

TEST_F(AdvancedScreenTest, CardRowsAndButtonsInOrderWithCurrentValues) {
  // The sources are filled before the screen exists and no wait follows, so the texts must be
  // right from construction and not only after a first refresh.
  ASSERT_TRUE(link.id.SetId("lane-7").ok());
  shared.gunMode.set("Pistol");
  shared.targetCenter.set("641.50,402.25");
  link.mode.SetMode(LOOKUP);
  auto screen = build();

  auto* card = find<QGroupBox>(screen.get(), "targetInfo");
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->title(), "Target Information");
  // The cast gives null for any other kind of layout, and the ASSERT then stops the test before
  // rowCount() is called on it.
  auto* form = qobject_cast<QFormLayout*>(card->layout());
  ASSERT_NE(form, nullptr);
  ASSERT_EQ(form->rowCount(), 4);
  const std::pair<const char*, const char*> rows[] = {{"Target ID", "lane-7"},
                                                      {"Gun Mode", "Pistol"},
                                                      {"Target Mode", "Lookup"},
                                                      {"Target Center", "641.50,402.25"}};
  for (int i = 0; i < 4; ++i) {
    auto* title = qobject_cast<QLabel*>(form->itemAt(i, QFormLayout::LabelRole)->widget());
    auto* value = qobject_cast<QLabel*>(form->itemAt(i, QFormLayout::FieldRole)->widget());
    ASSERT_TRUE(title && value) << i;
    EXPECT_EQ(title->text(), rows[i].first);
    EXPECT_EQ(value->text(), rows[i].second);
  }

  // Card and buttons form one column, which keeps its natural width beside a stretch.
  auto* row = qobject_cast<QHBoxLayout*>(screen->layout());
  ASSERT_NE(row, nullptr);
  auto* column = qobject_cast<QVBoxLayout*>(row->itemAt(0)->layout());
  ASSERT_NE(column, nullptr);
  EXPECT_NE(row->itemAt(1)->spacerItem(), nullptr);
  EXPECT_EQ(column->itemAt(0)->widget(), card);
  const char* buttons[][2] = {{"changeTargetIdButton", "Change Target ID"},
                              {"matchModeButton", "Match Mode"},
                              {"calibrationButton", "Calibration"},
                              {"fullscreenButton", "Full Screen"}};
  for (int i = 0; i < 4; ++i) {
    // Item 0 of the column is the card, so button i is item i + 1: "Full Screen", with i = 3, is
    // item 4.
    auto* b = qobject_cast<QPushButton*>(column->itemAt(i + 1)->widget());
    ASSERT_NE(b, nullptr) << i;
    EXPECT_EQ(b->objectName(), buttons[i][0]);
    EXPECT_EQ(b->text(), buttons[i][1]);
  }
}

TEST_F(AdvancedScreenTest, RowsFollowTheirSourcesWhileShown) {
  auto screen = build();
  auto* id = find(screen.get(), "targetIdValue");
  auto* gun = find(screen.get(), "gunModeValue");
  auto* mode = find(screen.get(), "targetModeValue");
  // The starting texts are checked first, so that the new texts below can only come from the
  // changes made while the screen is up.
  EXPECT_EQ(gun->text(), "Rifle");
  EXPECT_EQ(mode->text(), "Normal");

  ASSERT_TRUE(link.id.SetId("A-12").ok());
  shared.gunMode.set("Pistol");
  link.mode.SetMode(MATCH);
  // The labels are updated from the event loop, which does not run between the setters above and
  // this point; hence a wait and not a plain comparison.
  EXPECT_EVENTUALLY(id->text() == QString("A-12"));
  EXPECT_EVENTUALLY(gun->text() == QString("Pistol"));
  EXPECT_EVENTUALLY(mode->text() == QString("Match"));

  // A mode value outside the known three still reads as normal running.
  link.mode.SetMode(static_cast<MODE>(7));
  EXPECT_EVENTUALLY(mode->text() == QString("Normal"));
}

TEST_F(AdvancedScreenTest, ControllerSignalsOnlyRealChanges) {
  AdvancedController c(services, &window, fast);
  // With the timer stopped, the explicit refresh() calls are the only refreshes, which makes exact
  // signal counts possible.
  c.findChild<QTimer*>("refreshTimer")->stop();
  QSignalSpy ids(&c, &AdvancedController::targetIdChanged);
  QSignalSpy modes(&c, &AdvancedController::targetModeChanged);
  QSignalSpy centers(&c, &AdvancedController::targetCenterChanged);
  // Nothing has changed since construction, so even the first refresh must stay silent: the
  // controller already holds the current values.
  c.refresh();
  c.refresh();
  EXPECT_EQ(ids.count(), 0);
  EXPECT_EQ(modes.count(), 0);

  ASSERT_TRUE(link.id.SetId("B").ok());
  c.refresh();
  // The second refresh finds "B" already known, so the count stays at 1.
  c.refresh();
  ASSERT_EQ(ids.count(), 1);
  EXPECT_EQ(ids.at(0).at(0).toString(), "B");

  // A mode change that does not change the name shown is no change.
  link.mode.SetMode(static_cast<MODE>(9));
  // Mode 9 reads as "Normal", the name already shown, so the comparison has to be made on the name
  // and not on the number.
  c.refresh();
  EXPECT_EQ(modes.count(), 0);

  // The centre text does not need refresh(): its signal arrives through the event loop although
  // the timer is stopped. Setting the same text twice must give one signal.
  shared.targetCenter.set("1.00,2.00");
  shared.targetCenter.set("1.00,2.00");
  EXPECT_EVENTUALLY(centers.count() == 1);
  // The wait above ends at the first signal. This handles what is still queued, so that a second
  // signal would be counted below.
  QCoreApplication::processEvents();
  EXPECT_EQ(centers.count(), 1);
}

TEST_F(AdvancedScreenTest, CentreTextFromTheCameraThreadShowsOnTheLabel) {
  shared.targetCenter.set("641.50,402.25");
  auto screen = build();
  auto* center = find(screen.get(), "targetCenterValue");
  EXPECT_EQ(center->text(), "641.50,402.25");
  // The texts are set on a second thread while the label belongs to the user-interface thread.
  // Both are set before the event loop runs again, and the label must end on the later one.
  std::thread camera([this] {
    shared.targetCenter.set("10.00,20.00");
    shared.targetCenter.set("NaN, NaN");
  });
  camera.join();
  EXPECT_EVENTUALLY(center->text() == QString("NaN, NaN"));

  // A second visit shows the same text from the start.
  auto again = build();
  EXPECT_EQ(find(again.get(), "targetCenterValue")->text(), "NaN, NaN");
}

TEST_F(AdvancedScreenTest, LeavingThePanelEndsItsTimerAndListener) {
  auto screen = build();
  // QPointer turns null when the timer is destroyed, so it can still be asked after the screen
  // that owned the timer is gone.
  QPointer<QTimer> timer = find<QTimer>(screen.get(), "refreshTimer");
  ASSERT_TRUE(timer);
  EXPECT_TRUE(timer->isActive());
  EXPECT_EQ(timer->interval(), 20);
  // A text in flight when the screen goes must find nothing to write to.
  shared.targetCenter.set("5.00,5.00");
  screen.reset();
  EXPECT_TRUE(timer.isNull());
  // These calls come when the listener should have been removed. The test passes by surviving
  // them; the short wait at the end lets the event loop deliver anything left in the queue.
  std::thread camera([this] {
    for (int i = 0; i < 50; ++i) shared.targetCenter.set(std::to_string(i));
  });
  camera.join();
  QTest::qWait(50);
}

TEST_F(AdvancedScreenTest, RequestButtonsRaiseTheirFlagOnlyFromIdle) {
  auto screen = build();
  const std::pair<const char*, std::atomic<int>*> cases[] = {
      {"changeTargetIdButton", &shared.targetIdChangeFlag},
      {"calibrationButton", &shared.calibrationFlag}};
  // Each flag is taken through its three states: a click moves idle to requested, and leaves
  // requested and dialog-open as they are. The flag is put back to idle for the checks after the
  // loop.
  for (const auto& [name, flag] : cases) {
    SCOPED_TRACE(name);
    auto* b = find<QPushButton>(screen.get(), name);
    QTest::mouseClick(b, Qt::LeftButton);
    EXPECT_EQ(flag->load(), shottings::kRequested);
    QTest::mouseClick(b, Qt::LeftButton);
    EXPECT_EQ(flag->load(), shottings::kRequested);
    *flag = shottings::kDialogOpen;
    QTest::mouseClick(b, Qt::LeftButton);
    EXPECT_EQ(flag->load(), shottings::kDialogOpen);
    *flag = shottings::kIdle;
  }
  // Each button raises only its own flag.
  EXPECT_EQ(shared.targetIdChangeFlag.load(), shottings::kIdle);
  EXPECT_EQ(shared.calibrationFlag.load(), shottings::kIdle);
}

TEST_F(AdvancedScreenTest, MatchModeShowsTheTipAndReturnsToNormalAfterThePeriod) {
  auto screen = build();
  auto* mode = find(screen.get(), "targetModeValue");
  // The clock starts before the click, so the measured time covers the whole period and the check
  // for at least 300 ms cannot fail through a late start.
  QElapsedTimer elapsed;
  elapsed.start();
  QTest::mouseClick(find<QPushButton>(screen.get(), "matchModeButton"), Qt::LeftButton);

  EXPECT_EQ(link.mode.Get(), MATCH);
  EXPECT_EQ(mode->text(), "Match");
  // The dialog is looked up under the window, not the screen, and is already visible when the
  // click returns, so showing it does not block the caller.
  QPointer<QMessageBox> box = window.findChild<QMessageBox*>("matchModeDialog");
  ASSERT_TRUE(box);
  EXPECT_TRUE(box->isVisible());
  EXPECT_EQ(box->windowTitle(), "Match Mode");
  EXPECT_EQ(box->text(), "The target is in match mode for the next 60 seconds.");
  EXPECT_EQ(box->parentWidget(), &window);

  EXPECT_EVENTUALLY(mode->text() == QString("Normal"));
  EXPECT_EQ(link.mode.Get(), NORMAL);
  // Never earlier than the period.
  EXPECT_GE(elapsed.elapsed(), 300);
  // The box must be destroyed, not just hidden; otherwise one more would stay under the window
  // after each press.
  EXPECT_EVENTUALLY(box.isNull());
  // The strip is left alone.
  EXPECT_EQ(strip.callCount(), 0u);
}

TEST_F(AdvancedScreenTest, MatchModeLastsItsPeriodAfterAnEarlyCloseAndLeavingThePanel) {
  auto screen = build();
  QElapsedTimer elapsed;
  elapsed.start();
  QTest::mouseClick(find<QPushButton>(screen.get(), "matchModeButton"), Qt::LeftButton);
  QPointer<QMessageBox> box = window.findChild<QMessageBox*>("matchModeDialog");
  ASSERT_TRUE(box);
  QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
  EXPECT_EVENTUALLY(box.isNull());
  // Box and screen are both gone now, so whatever ends match mode must belong to neither;
  // otherwise the target would stay in match mode.
  screen.reset();

  EXPECT_EVENTUALLY(link.mode.Get() == NORMAL);
  EXPECT_GE(elapsed.elapsed(), 300);
}

TEST_F(AdvancedScreenTest, FullScreenButtonTogglesTheWindowAndNamesTheNextState) {
  auto screen = build();
  auto* b = find<QPushButton>(screen.get(), "fullscreenButton");
  EXPECT_EQ(b->text(), "Full Screen");
  QTest::mouseClick(b, Qt::LeftButton);
  EXPECT_TRUE(window.isFullScreen());
  EXPECT_EQ(b->text(), "Exit Full Screen");
  QTest::mouseClick(b, Qt::LeftButton);
  EXPECT_FALSE(window.isFullScreen());
  EXPECT_EQ(b->text(), "Full Screen");

  // Full screen entered elsewhere: the caption follows, and a new visit starts with it.
  window.setWindowState(window.windowState() | Qt::WindowFullScreen);
  EXPECT_EQ(b->text(), "Exit Full Screen");
  // Two screens now watch the same window, and b still belongs to the first. Destroying the second
  // must leave the first one's caption working.
  auto again = build();
  EXPECT_EQ(find<QPushButton>(again.get(), "fullscreenButton")->text(), "Exit Full Screen");
  // A screen that is gone no longer watches the window.
  again.reset();
  window.setWindowState(window.windowState() & ~Qt::WindowFullScreen);
  EXPECT_EQ(b->text(), "Full Screen");
}

TEST_F(AdvancedScreenTest, PreciseScoringSwitchIsStoredAndAsksForACalibration) {
  auto screen = build();
  auto* box = find<QCheckBox>(screen.get(), "preciseScoring");
  auto* hint = find(screen.get(), "preciseScoringHint");
  ASSERT_TRUE(box && hint);
  EXPECT_EQ(box->text(), "Precise scoring");
  EXPECT_FALSE(box->isChecked());  // off unless the operator chose it
  EXPECT_FALSE(hint->isVisible());

  box->click();
  // The default passed here is the opposite of the expected value, so a missing entry cannot pass
  // for a stored one. The reads from new stores below do the same.
  EXPECT_TRUE(prefs.Bool("PreciseScoring", false));
  EXPECT_TRUE(hint->isVisible());
  EXPECT_EQ(hint->text(), "Calibrate again so that the centre is measured precisely too.");

  // A new screen, and a new store on the same file, read the stored choice back.
  screen.reset();
  auto again = build();
  EXPECT_TRUE(find<QCheckBox>(again.get(), "preciseScoring")->isChecked());
  // The hint answers a change made on this screen. A stored choice that is merely read back does
  // not bring it up.
  EXPECT_FALSE(find(again.get(), "preciseScoringHint")->isVisible());
  // The next line opens a second store on the same file, so the pending value has to be written
  // out first.
  prefs.flush();
  EXPECT_TRUE(Preferences().Bool("PreciseScoring", false));
  find<QCheckBox>(again.get(), "preciseScoring")->click();
  prefs.flush();
  EXPECT_FALSE(Preferences().Bool("PreciseScoring", true));
}

TEST_F(AdvancedScreenTest, ChineseTextsComeFromTheMessageFiles) {
  texts.SetLanguages("zh_CN");
  auto screen = build();
  EXPECT_EQ(find<QGroupBox>(screen.get(), "targetInfo")->title(), services.tr("TargetInfo"));
  EXPECT_EQ(find<QPushButton>(screen.get(), "matchModeButton")->text(), services.tr("MatchMode"));
  // If the Chinese text were missing and the English one returned, the comparisons above would
  // still pass; this line rules that out.
  EXPECT_NE(services.tr("MatchMode"), "Match Mode");
}

}  // namespace
}  // namespace brevakt::ui
