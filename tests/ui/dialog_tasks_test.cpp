/*
 * Follows two dialog tasks, the change of the target ID and the calibration, from request to end.
 * A button or the test sets a flag in shared to kRequested; the task notices it, shows its dialog
 * and sets kDialogOpen. The flag returns to kIdle when the request ends: with the dialog for an
 * ID, but only after the detection for a confirmed calibration. An accepted ID goes to link and
 * prefs, while a confirmed calibration sets the shot type and runs a callback on another thread.
 * Tests therefore wait for the dialog and for the calibrated signal.
 */
#include "ui/dialog_tasks.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "fixtures/log_capture.h"
#include "ui/advanced_controller.h"
#include "ui_fixture.h"

namespace brevakt::ui {
namespace {

using namespace std::chrono_literals;

// Lets the event loop run until cond holds, for at most 5 s.
#define EXPECT_EVENTUALLY(cond) \
  EXPECT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>(cond); }, 5000)) << #cond

// The tasks' polling and the screen's refresh share this period, so five of them, 100 ms, give
// both several turns.
constexpr auto kPeriod = 20ms;

class DialogTasksTest : public UiTest {
 protected:
  DialogTasksTest() { window.show(); }

  // The screen is owned by the caller and can go while a dialog stays open, because the dialogs
  // hang on the window and their task.
  std::unique_ptr<QWidget> screen() {
    return std::unique_ptr<QWidget>(
        advancedScreen(services, &window, {.refreshPeriod = kPeriod, .matchDuration = 1s}));
  }

  template <class T>
  static T* find(QObject* root, const char* name) {
    auto* found = root->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  static void click(QDialog* dialog, const char* button) {
    QTest::mouseClick(find<QPushButton>(dialog, button), Qt::LeftButton);
  }
  int visibleDialogs() const {
    int n = 0;
    // Dialogs are kept hidden between requests, so counting them all would say nothing; adding the
    // bool counts the visible ones alone.
    for (auto* d : window.findChildren<QDialog*>()) n += d->isVisible();
    return n;
  }
  // Waits until the dialog's task has had several chances to show it again.
  static void severalPeriods() { QTest::qWait(static_cast<int>(5 * kPeriod.count())); }

  // Records log lines from the start of each test, so that a test can also check that a line has
  // not been written yet.
  fixtures::LogCapture log;
};

// Change of the target ID.

class ChangeIdTest : public DialogTasksTest {
 protected:
  // The ID in force and the stored one start out equal, so an unwanted change to either shows. The
  // task is created by its member initializer before this body runs, so the dialog can show
  // "lane-3" only by reading the ID at request time.
  ChangeIdTest() {
    EXPECT_TRUE(link.id.SetId("lane-3").ok());
    prefs.SetString("TargetId", "lane-3");
  }

  // Presses the screen's button and waits for the dialog.
  QDialog* request() {
    // This screen lives only for the press and is destroyed on return. The dialog stays valid
    // because it belongs to the task.
    auto view = screen();
    QTest::mouseClick(find<QPushButton>(view.get(), "changeTargetIdButton"), Qt::LeftButton);
    QDialog* dialog = task->dialog();
    // The press only raises the flag; the task opens the dialog from the event loop on a later
    // turn.
    EXPECT_EVENTUALLY(dialog->isVisible());
    return dialog;
  }

  // The window owns the task, so nothing here deletes it. It must stay declared before edit and
  // message, whose initializers look inside its dialog.
  ChangeTargetIdTask* task = changeTargetId(services, &window, {.period = kPeriod});
  QLineEdit* edit = find<QLineEdit>(task->dialog(), "targetIdEdit");
  QLabel* message = find<QLabel>(task->dialog(), "targetIdMessage");
};

TEST_F(ChangeIdTest, DialogOverTheWindowWithTheCurrentIdAndCancelKeepsIt) {
  EXPECT_EQ(task->parent(), &window);
  QDialog* dialog = request();
  EXPECT_EQ(dialog->parentWidget(), &window);
  EXPECT_EQ(dialog->windowTitle(), "Change Target ID");
  // The task moves the flag on from kRequested once the dialog is up; the screen's button does not
  // raise it again until it is back at idle.
  EXPECT_EQ(shared.targetIdChangeFlag.load(), shottings::kDialogOpen);
  EXPECT_EQ(edit->text(), "lane-3");
  EXPECT_FALSE(message->isVisible());
  auto* form = dialog->findChild<QFormLayout*>();
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(qobject_cast<QLabel*>(form->labelForField(edit))->text(), "Target ID");
  EXPECT_EQ(find<QPushButton>(dialog, "okButton")->text(), "OK");
  EXPECT_EQ(find<QPushButton>(dialog, "cancelButton")->text(), "Cancel");

  // Text is typed and then abandoned, so that the checks after Cancel can tell whether it leaked
  // into the link, the store or the next dialog.
  edit->setText("other");
  click(dialog, "cancelButton");
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(shared.targetIdChangeFlag.load(), shottings::kIdle);
  EXPECT_EQ(link.id.Get(), "lane-3");
  EXPECT_EQ(prefs.String("TargetId", ""), "lane-3");

  // The next request fills in the current ID again, not the abandoned text.
  ASSERT_TRUE(link.id.SetId("lane-4").ok());
  request();
  EXPECT_EQ(edit->text(), "lane-4");
}

TEST_F(ChangeIdTest, ConfirmedIdsOfUpTo16BytesTakeEffectAtOnceAndAreStored) {
  // The second ID is exactly 16 bytes, the longest allowed. The Chinese one is four characters of
  // three bytes each, 12 bytes in UTF-8, and so fits as well.
  const char* cases[] = {"7", "target-16-bytes!", "靶位五号", "with space"};
  for (const char* id : cases) {
    SCOPED_TRACE(id);
    QDialog* dialog = request();
    edit->setText(QString::fromUtf8(id));
    click(dialog, "okButton");
    EXPECT_FALSE(dialog->isVisible());
    // There is no wait after the click: the link, the store and the flag must all be up to date
    // when the OK handler returns.
    EXPECT_EQ(link.id.Get(), id);
    EXPECT_EQ(prefs.String("TargetId", ""), QString::fromUtf8(id));
    EXPECT_EQ(shared.targetIdChangeFlag.load(), shottings::kIdle);
  }
}

TEST_F(ChangeIdTest, RefusedIdKeepsTheDialogOpenWithTheReasonAndStoresNothing) {
  // 17 bytes, and 18 bytes in six characters: the limit counts bytes.
  const char* cases[] = {"12345678901234567", "靶靶靶靶靶靶"};
  for (const char* id : cases) {
    SCOPED_TRACE(id);
    QDialog* dialog = request();
    edit->setText(QString::fromUtf8(id));
    click(dialog, "okButton");
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(message->isVisible());
    EXPECT_TRUE(message->text().contains("16")) << message->text().toStdString();
    // strlen counts UTF-8 bytes, so for the six Chinese characters the message must say 18, not 6.
    EXPECT_TRUE(message->text().contains(QString::number(std::strlen(id))));
    EXPECT_EQ(link.id.Get(), "lane-3");
    EXPECT_EQ(prefs.String("TargetId", ""), "lane-3");
    EXPECT_EQ(shared.targetIdChangeFlag.load(), shottings::kDialogOpen);
    // The refused text stays in the field, so the operator can correct it without typing it again.
    EXPECT_EQ(edit->text(), QString::fromUtf8(id));

    // Cancel still ends the request; the next dialog starts without the old reason.
    click(dialog, "cancelButton");
    EXPECT_EQ(shared.targetIdChangeFlag.load(), shottings::kIdle);
    // The dialog object is used again for each request, so the reason from the refused attempt has
    // to be cleared when it reopens.
    request();
    EXPECT_FALSE(message->isVisible());
    click(dialog, "cancelButton");
  }

  // A refused ID corrected in the same dialog is taken.
  QDialog* dialog = request();
  // 17 digits are refused and the dialog stays open; the same field with 16 digits is then
  // accepted without a new request.
  edit->setText("12345678901234567");
  click(dialog, "okButton");
  edit->setText("1234567890123456");
  click(dialog, "okButton");
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(link.id.Get(), "1234567890123456");
  EXPECT_EQ(prefs.String("TargetId", ""), "1234567890123456");
}

TEST_F(ChangeIdTest, AnIdThatCannotNameATopicLevelIsRefusedWithTheReason) {
  // In MQTT "/" separates topic levels, while "+" and "#" are wildcards in subscriptions, so an ID
  // holding one of them could not serve as a single level.
  for (const char* id : {"", "lane/3", "+", "lane#3"}) {
    SCOPED_TRACE(id);
    QDialog* dialog = request();
    edit->setText(QString::fromUtf8(id));
    click(dialog, "okButton");
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(
        message->text(),
        "A target ID names a level of every MQTT topic of the target: it must not be empty or "
        "hold \"/\", \"+\" or \"#\". The target ID stays lane-3.");
    EXPECT_EQ(link.id.Get(), "lane-3");
    EXPECT_EQ(prefs.String("TargetId", ""), "lane-3");
    click(dialog, "cancelButton");
  }
}

TEST_F(ChangeIdTest, DialogsSpeakTheLanguageSelectedSinceStart) {
  // The calibration task is created next to the ID task so that both dialogs exist before the
  // language changes. Its callback does nothing, as the dialog is only opened and cancelled.
  auto* calibrationTask = recalibration(
      services, &window, {.period = kPeriod, .calibrate = [] { return common::Status{}; }});
  // Both dialogs were built in English; the operator switches to Chinese afterwards.
  texts.SetLanguages("zh_CN");
  QDialog* dialog = request();
  EXPECT_EQ(dialog->windowTitle(), services.tr("ChangeTargetId"));
  EXPECT_EQ(qobject_cast<QLabel*>(dialog->findChild<QFormLayout*>()->labelForField(edit))->text(),
            services.tr("TargetId"));
  EXPECT_EQ(find<QPushButton>(dialog, "okButton")->text(), services.tr("OK"));
  EXPECT_EQ(find<QPushButton>(dialog, "cancelButton")->text(), services.tr("Cancel"));
  edit->setText("12345678901234567");
  click(dialog, "okButton");
  // arg() fills the lowest-numbered place first: the limit of 16, then the 17 bytes typed, then
  // the ID that stays in force.
  EXPECT_EQ(message->text(), services.tr("TargetIdTooLong").arg(16).arg(17).arg("lane-3"));
  edit->setText("a/b");
  click(dialog, "okButton");
  EXPECT_EQ(message->text(), services.tr("TargetIdNotATopic").arg("lane-3"));
  EXPECT_TRUE(message->text().contains("靶号")) << message->text().toStdString();
  click(dialog, "cancelButton");

  // Setting the flag directly has the same effect as the button, so no screen is needed here.
  shared.calibrationFlag = shottings::kRequested;
  QDialog* calibration = calibrationTask->dialog();
  EXPECT_EVENTUALLY(calibration->isVisible());
  EXPECT_EQ(calibration->windowTitle(), services.tr("Calibration") + "?");
  EXPECT_EQ(find<QPushButton>(calibration, "okButton")->text(), services.tr("OK"));
  EXPECT_EQ(find<QPushButton>(calibration, "cancelButton")->text(), services.tr("Cancel"));
  EXPECT_NE(services.tr("Cancel"), "Cancel");  // the check above means something
  click(calibration, "cancelButton");
}

TEST_F(ChangeIdTest, ClosingTheDialogAnyOtherWayEndsTheRequest) {
  QDialog* dialog = request();
  // QDialog answers Escape by rejecting, and close() below takes another route than the Cancel
  // button. Each has to reset the flag; left at kDialogOpen, it would make later presses of the
  // button have no effect.
  QTest::keyClick(dialog, Qt::Key_Escape);
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(shared.targetIdChangeFlag.load(), shottings::kIdle);
  request();
  dialog->close();
  EXPECT_EQ(shared.targetIdChangeFlag.load(), shottings::kIdle);
  EXPECT_EQ(link.id.Get(), "lane-3");
}

// Both dialogs: one dialog per request cycle.

TEST_F(DialogTasksTest, QuickPressesShowOneDialogPerRequest) {
  auto* change = changeTargetId(services, &window, {.period = kPeriod});
  auto* calibration = recalibration(services, &window, {.period = kPeriod, .calibrate = {}});
  auto view = screen();
  const std::tuple<const char*, QDialog*, std::atomic<int>*> cases[] = {
      {"changeTargetIdButton", change->dialog(), &shared.targetIdChangeFlag},
      {"calibrationButton", calibration->dialog(), &shared.calibrationFlag}};
  for (const auto& [name, dialog, flag] : cases) {
    SCOPED_TRACE(name);
    auto* b = find<QPushButton>(view.get(), name);
    QTest::mouseClick(b, Qt::LeftButton);
    // The second press finds the flag no longer idle and must be dropped, not counted as a further
    // request.
    QTest::mouseClick(b, Qt::LeftButton);
    EXPECT_EVENTUALLY(dialog->isVisible());
    // Presses while the dialog is open change nothing either.
    QTest::mouseClick(b, Qt::LeftButton);
    // A surplus dialog would appear only on a later turn of the task, so time has to pass before
    // the count means anything.
    severalPeriods();
    EXPECT_EQ(flag->load(), shottings::kDialogOpen);
    EXPECT_EQ(visibleDialogs(), 1);
    click(dialog, "cancelButton");
    EXPECT_EQ(flag->load(), shottings::kIdle);
    // After Cancel the same wait shows that the extra presses were not kept for later.
    severalPeriods();
    EXPECT_EQ(visibleDialogs(), 0);
  }
}

TEST_F(DialogTasksTest, TasksGoWithTheWindowAndTakeTheirDialogs) {
  auto owner = std::make_unique<QWidget>();
  // QPointer follows the dialog without owning it, so it can be asked after the owner has been
  // destroyed.
  QPointer<QDialog> changeDialog = changeTargetId(services, owner.get())->dialog();
  QPointer<QDialog> calibrationDialog = recalibration(services, owner.get())->dialog();
  owner.reset();
  EXPECT_TRUE(changeDialog.isNull());
  EXPECT_TRUE(calibrationDialog.isNull());

  // Deleted on their own, they leave the window without a stale dialog.
  auto* task = changeTargetId(services, &window);
  QPointer<QDialog> dialog = task->dialog();
  // The dialog's parent widget is the window, which lives on, so the task itself has to destroy
  // its dialog here.
  delete task;
  EXPECT_TRUE(dialog.isNull());
}

// Calibration.

class CalibrationTest : public DialogTasksTest {
 protected:
  // The task is not created in the constructor, because some tests set the shot type first or
  // supply a callback of their own. The callback runs on another thread, so what it records is
  // atomic or held under the lock.
  CalibrationTask* start() {
    task = recalibration(services, &window, {.period = kPeriod, .calibrate = [this] {
                                               calibrations.fetch_add(1);
                                               calibrationThread = std::this_thread::get_id();
                                               std::lock_guard guard(lock);
                                               // Records the type in force while the detection
                                               // runs, which shows that the choice is applied
                                               // before the callback starts and not after it.
                                               typeDuringDetection = calibration.shotType.load();
                                               return common::Status{};
                                             }});
    choice = find<QComboBox>(task->dialog(), "shotTypeChoice");
    return task;
  }
  // Raises the flag itself in place of the button. When it returns, the dialog is open and the
  // flag has reached kDialogOpen.
  QDialog* request() {
    shared.calibrationFlag = shottings::kRequested;
    QDialog* dialog = task->dialog();
    EXPECT_EVENTUALLY(dialog->isVisible());
    EXPECT_EQ(shared.calibrationFlag.load(), shottings::kDialogOpen);
    return dialog;
  }
  void confirm(QDialog* dialog) {
    // The spy must exist before the click, or a signal sent early would be missed and the wait
    // below would run out.
    QSignalSpy done(task, &CalibrationTask::calibrated);
    click(dialog, "okButton");
    EXPECT_FALSE(dialog->isVisible());
    // The dialog closes at once while the detection still runs; calibrated marks its end, and the
    // flag must be idle by then.
    EXPECT_EVENTUALLY(done.count() == 1);
    EXPECT_EQ(shared.calibrationFlag.load(), shottings::kIdle);
  }

  // Points to a task the window owns; request() and confirm() act on whichever one was assigned
  // last.
  CalibrationTask* task = nullptr;
  QComboBox* choice = nullptr;
  std::atomic<int> calibrations{0};
  // Written by the detection thread and read by the test, hence atomic. The string below has no
  // such form here and uses the mutex.
  std::atomic<std::thread::id> calibrationThread;
  std::mutex lock;
  std::string typeDuringDetection;
};

TEST_F(CalibrationTest, DialogAsksForTheTargetTypeWithNothingPicked) {
  start();
  QDialog* dialog = request();
  EXPECT_EQ(dialog->parentWidget(), &window);
  EXPECT_EQ(dialog->windowTitle(), "Calibration?");
  EXPECT_EQ(choice->count(), 2);
  EXPECT_EQ(choice->itemText(0), "Rifle");
  EXPECT_EQ(choice->itemText(1), "Pistol");
  // Index -1 means no choice, and the combo box then shows its placeholder. Index 0 is Rifle and 1
  // is Pistol, which the tests below rely on.
  EXPECT_EQ(choice->currentIndex(), -1);
  EXPECT_EQ(choice->placeholderText(), "(Select one)");
  auto* form = dialog->findChild<QFormLayout*>();
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(qobject_cast<QLabel*>(form->labelForField(choice))->text(), "Select a target:");
  EXPECT_EQ(find<QPushButton>(dialog, "okButton")->text(), "OK");
  EXPECT_EQ(find<QPushButton>(dialog, "cancelButton")->text(), "Cancel");
}

TEST_F(CalibrationTest, ConfirmingWithoutAPickKeepsTheTypeInForceWhenTheDialogOpens) {
  // The type changes between the start of the task and the request. A task that had remembered
  // "Rifle" from its start would write it back over "Pistol" on confirmation.
  calibration.shotType.store("Rifle");
  start();
  // The camera loop reads a pistol face's stored centre file after the task started.
  calibration.shotType.store("Pistol");
  confirm(request());
  EXPECT_EQ(calibration.shotType.load(), "Pistol");
  {
    std::lock_guard guard(lock);
    EXPECT_EQ(typeDuringDetection, "Pistol");
  }
  EXPECT_EQ(calibrations.load(), 1);
  // Off the user-interface thread, so the touch screen stays responsive.
  EXPECT_NE(calibrationThread, std::this_thread::get_id());
  EXPECT_TRUE(log.contains("Selected Pistol"));
}

TEST_F(CalibrationTest, APickInADismissedDialogIsKeptForTheNextConfirmation) {
  calibration.shotType.store("Rifle");
  start();
  QDialog* dialog = request();
  choice->setCurrentIndex(1);
  // The pick is kept by the task as soon as it is made, while the type in force changes only on
  // confirmation.
  EXPECT_EQ(task->chosenShotType(), "Pistol");
  click(dialog, "cancelButton");
  EXPECT_EQ(shared.calibrationFlag.load(), shottings::kIdle);
  EXPECT_EQ(calibration.shotType.load(), "Rifle");
  EXPECT_EQ(calibrations.load(), 0);
  EXPECT_FALSE(log.contains("Selected Pistol"));

  // Nothing is picked this time; the earlier, cancelled pick is what turns Rifle into Pistol. The
  // count is 1 because the cancelled dialog ran no detection.
  confirm(request());
  EXPECT_EQ(calibration.shotType.load(), "Pistol");
  EXPECT_EQ(calibrations.load(), 1);

  // A new pick replaces it.
  dialog = request();
  choice->setCurrentIndex(0);
  confirm(dialog);
  EXPECT_EQ(calibration.shotType.load(), "Rifle");
  EXPECT_TRUE(log.contains("Selected Rifle"));
}

TEST_F(CalibrationTest, FlagStaysOpenUntilTheDetectionEndsWhileTheWindowResponds) {
  std::promise<void> release;
  // A shared_future can be copied into the callback, which blocks on it until the test calls
  // set_value. This holds the detection open for as long as the checks need.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> running{false};
  task = recalibration(services, &window, {.period = kPeriod, .calibrate = [&, released] {
                                             running = true;
                                             released.wait();
                                             return common::Status{};
                                           }});
  auto view = screen();
  QTest::mouseClick(find<QPushButton>(view.get(), "calibrationButton"), Qt::LeftButton);
  QDialog* dialog = task->dialog();
  EXPECT_EVENTUALLY(dialog->isVisible());
  QSignalSpy done(task, &CalibrationTask::calibrated);
  click(dialog, "okButton");
  // Waiting for the callback to start makes sure that the checks below are made during the
  // detection and not before it.
  EXPECT_EVENTUALLY(running.load());

  // The event loop runs on: the screen still refreshes, and a press asks for nothing new.
  ASSERT_TRUE(link.id.SetId("busy").ok());
  auto* id = find<QLabel>(view.get(), "targetIdValue");
  // The new ID gets to the label only if the screen's timer still fires, which proves that the
  // detection does not block the event loop.
  EXPECT_EVENTUALLY(id->text() == "busy");
  QTest::mouseClick(find<QPushButton>(view.get(), "calibrationButton"), Qt::LeftButton);
  severalPeriods();
  EXPECT_EQ(shared.calibrationFlag.load(), shottings::kDialogOpen);
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(done.count(), 0);
  // The line about the selected type is logged once the detection has ended, so it must not be
  // there yet.
  EXPECT_FALSE(log.contains("Selected Rifle"));

  // Lets the callback return. It holds references to locals of this test, so it has to finish
  // before the test does.
  release.set_value();
  EXPECT_EVENTUALLY(done.count() == 1);
  EXPECT_EQ(shared.calibrationFlag.load(), shottings::kIdle);
  EXPECT_TRUE(log.contains("Selected Rifle"));
}

TEST_F(CalibrationTest, WithPreciseScoringTheViewCanBeMeasuredOnThePrintedPattern) {
  // Two counters tell the ways of measuring apart: calibrations counts those on the face,
  // onPattern those on the printed pattern.
  std::atomic<int> onPattern{0};
  task = recalibration(services, &window,
                       {.period = kPeriod,
                        .calibrate =
                            [this] {
                              calibrations.fetch_add(1);
                              return common::Status{};
                            },
                        .calibrateWithPattern =
                            [&] {
                              onPattern.fetch_add(1);
                              return common::Status{};
                            }});
  auto* pattern = find<QCheckBox>(task->dialog(), "calibrationPattern");
  // The standard calibration asks for the target type alone.
  QDialog* dialog = request();
  // isHidden() asks about the box's own state, whether or not the dialog around it is on screen.
  EXPECT_TRUE(pattern->isHidden());
  confirm(dialog);
  EXPECT_EQ(calibrations.load(), 1);

  // The same task is used on, so the setting has to be read when a dialog opens and not when the
  // task is created.
  prefs.SetBool("PreciseScoring", true);
  dialog = request();
  EXPECT_FALSE(pattern->isHidden());
  EXPECT_FALSE(pattern->isChecked());
  confirm(dialog);  // not ticked: measured on the face
  EXPECT_EQ(calibrations.load(), 2);
  EXPECT_EQ(onPattern.load(), 0);

  dialog = request();
  pattern->setChecked(true);
  confirm(dialog);
  // Only the pattern counter moves, from 0 to 1, while the face counter stays at 2: one
  // confirmation runs one of the two callbacks, not both.
  EXPECT_EQ(onPattern.load(), 1);
  EXPECT_EQ(calibrations.load(), 2);
  dialog = request();
  EXPECT_FALSE(pattern->isChecked());  // once: the next calibration is on the face again
}

TEST_F(CalibrationTest, AFailedOrAbsentDetectionStillEndsTheRequest) {
  // Without a camera side nothing is detected; the shot type is set all the same.
  task = recalibration(services, &window, {.period = kPeriod, .calibrate = {}});
  // start() was not used here, so choice has to be looked up in this task's dialog before it is
  // used.
  choice = find<QComboBox>(task->dialog(), "shotTypeChoice");
  QDialog* dialog = request();
  choice->setCurrentIndex(1);
  confirm(dialog);
  EXPECT_EQ(calibration.shotType.load(), "Pistol");

  auto* failing = recalibration(
      services, &window,
      {.period = kPeriod, .calibrate = [] { return common::Status(common::Fail("no frame")); }});
  // Both tasks watch the same flag, so the first has to go before the next request, or either of
  // them could answer it.
  delete task;
  task = failing;
  // confirm() waits for calibrated and for the idle flag, so this also shows that a failed
  // detection ends the request like a successful one.
  confirm(request());
  EXPECT_EQ(calibration.shotType.load(), "Pistol");
  EXPECT_TRUE(log.contains("calibration failed: no frame"));
}

}  // namespace
}  // namespace brevakt::ui
