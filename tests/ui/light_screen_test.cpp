/*
 * Operates the light screen through its buttons, slider and text entry, and compares the widgets,
 * the saved file and the recorded runs of the strip tool. A change updates the controller and the
 * widgets at once, while the run and the save are queued in a writer that works through them in
 * order. Tests therefore check widgets directly, but call waitWritten() before they read the strip
 * or the file. Opening the screen is itself a write, so most tests clear the recorded calls after
 * it.
 */
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>

#include "ui/light_controller.h"
#include "ui/panels.h"
#include "ui_fixture.h"

namespace brevakt::ui {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

constexpr int kWaitMs = 5000;

// The arguments expected for one steady run. The codes used here fit brightness times 127, rounded
// and limited to 0 to 127: 0.3 gives 38.1, so 38, which is 0x26.
Args steady(const char* code) {
  return {"-b", code};
}

class LightScreenTest : public UiTest {
 public:  // the tables of cases below act through these
  // Builds the screen as the window does on a visit and waits for its opening write.
  std::unique_ptr<QWidget> open() {
    // The member pointers are looked up anew on each call because they belong to this screen; once
    // it is destroyed they must not be used until the next open().
    std::unique_ptr<QWidget> screen(lightScreen(services, &window));
    controller = screen->findChild<LightController*>("lightController");
    label = screen->findChild<QLabel*>("lightBrightnessLabel");
    entry = screen->findChild<QLineEdit*>("lightBrightnessEntry");
    hint = screen->findChild<QLabel*>("lightBrightnessHint");
    slider = screen->findChild<QSlider*>("lightBrightnessSlider");
    progress = screen->findChild<QProgressBar*>("lightBrightnessProgress");
    EXPECT_TRUE(controller && label && entry && hint && slider && progress);
    // The opening write must be finished first, or it could land after a test's clearCalls() and
    // be taken for a result of the test.
    waitWritten();
    return screen;
  }

  QPushButton* preset(const QWidget& screen, const char* name) const {
    auto* button = screen.findChild<QPushButton*>(name);
    EXPECT_NE(button, nullptr) << name;
    return button;
  }

  // Replaces the whole text and commits it with Return, as an operator would. For an empty string,
  // Return is the only key sent after the field is cleared.
  void type(const QString& text) const {
    entry->setFocus();
    entry->clear();
    bool ascii = true;
    for (const QChar ch : text) ascii = ascii && ch.unicode() < 0x80;
    if (ascii) {
      QTest::keyClicks(entry, text);
    } else {
      // As an input method hands over a whole word.
      QTest::sendKeyEvent(QTest::Click, entry, Qt::Key_unknown, text, Qt::NoModifier);
    }
    QTest::keyClick(entry, Qt::Key_Return);
  }

  void waitWritten() const {
    // An ASSERT leaves only this helper, so after a timeout the calling test goes on with its
    // checks.
    ASSERT_TRUE(QTest::qWaitFor([this] { return controller->pendingChanges() == 0; }, kWaitMs))
        << controller->pendingChanges() << " changes still queued";
  }

  std::string saved() const { return dir.read("light.cfg"); }

  // The runs that set the steady brightness (a blinking signal's runs carry a colour too).
  std::vector<Args> steadyRuns() const {
    std::vector<Args> runs;
    for (auto& call : strip.calls()) {
      if (call.size() == 2 && call[0] == "-b") runs.push_back(call);
    }
    return runs;
  }

  LightController* controller = nullptr;
  QLabel* label = nullptr;
  QLineEdit* entry = nullptr;
  QLabel* hint = nullptr;
  QSlider* slider = nullptr;
  QProgressBar* progress = nullptr;
};

TEST_F(LightScreenTest, OpeningAppliesAndSavesTheCurrentBrightnessOnce) {
  const struct {
    double brightness;
    const char* code;
    const char* file;
    const char* label;
    int step;
  } cases[] = {
      // First start of a machine: no "light.cfg" yet, the strip goes dark.
      {0.0, "0x0", "0.000000", "Light Brightness: 0.00", 0},
      {0.5, "0x40", "0.500000", "Light Brightness: 0.50", 50},
      {0.333333, "0x2a", "0.333333", "Light Brightness: 0.33", 33},
      {1.5, "0x7f", "1.500000", "Light Brightness: 1.50", 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.brightness);
    // The file from the previous case is removed, so the text read below must come from this
    // opening.
    std::filesystem::remove(dir / "light.cfg");
    strip.clearCalls();
    // The brightness is set in the light service before the screen exists; the controller has to
    // take it over and not start from a value of its own.
    lights.setBrightness(c.brightness);
    auto screen = open();
    EXPECT_EQ(strip.calls(), std::vector<Args>{steady(c.code)});
    // The file and the entry carry six decimals and the label two, so 0.333333 is shown as 0.33.
    // The slider has whole steps of 0.01 and stops at 100 for 1.5.
    EXPECT_EQ(saved(), c.file);
    EXPECT_EQ(controller->brightness(), c.brightness);
    EXPECT_EQ(label->text(), c.label);
    EXPECT_EQ(entry->text(), c.file);
    EXPECT_EQ(slider->value(), c.step);
    EXPECT_EQ(progress->value(), c.step);
    // The screen itself is never shown, so isVisible() would be false in any case; isVisibleTo()
    // asks whether the hint would appear along with it.
    EXPECT_FALSE(hint->isVisibleTo(screen.get()));
  }
}

TEST_F(LightScreenTest, PressingAPresetTwiceWritesOnce) {
  auto screen = open();
  strip.clearCalls();
  preset(*screen, "lightPreset30")->click();
  waitWritten();
  EXPECT_EQ(strip.calls(), std::vector<Args>{steady("0x26")});
  EXPECT_EQ(saved(), "0.300000");

  // The marker text shows whether the file is written again: a save of the same brightness would
  // otherwise look like no save at all.
  dir.write("light.cfg", "untouched");
  preset(*screen, "lightPreset30")->click();
  // A change is queued while the press is handled; none was.
  EXPECT_EQ(controller->pendingChanges(), 0);
  // The writer keeps the order of changes: a later change ends behind anything the second press
  // could have started.
  preset(*screen, "lightPreset70")->click();
  waitWritten();
  // The calls were not cleared in between, so exactly two entries, for 30% and 70%, prove that the
  // repeated press added none.
  EXPECT_EQ(strip.calls(), (std::vector<Args>{steady("0x26"), steady("0x59")}));
  EXPECT_EQ(saved(), "0.700000");

  // The slider's step 30 is the same brightness as the button.
  strip.clearCalls();
  preset(*screen, "lightPreset30")->click();
  waitWritten();
  dir.write("light.cfg", "untouched");
  // QSlider sends no signal for the value it already has, so it has to leave 30 before it can
  // return. Three runs follow: the button's, step 31 and step 30.
  slider->setValue(31);
  slider->setValue(30);
  waitWritten();
  EXPECT_EQ(strip.calls(), (std::vector<Args>{steady("0x26"), steady("0x27"), steady("0x26")}));
  EXPECT_EQ(saved(), "0.300000");
}

TEST_F(LightScreenTest, WhileASignalHoldsTheStripTheSliderOnlySaves) {
  lights.setBrightness(0.2);
  // The cycle takes hold of the strip before the screen opens, so even the opening write may only
  // save.
  lights.RedCycleLight();
  ASSERT_TRUE(lights.IsLightHeld());
  auto screen = open();
  EXPECT_EQ(saved(), "0.200000");

  slider->setValue(45);
  waitWritten();
  EXPECT_EQ(saved(), "0.450000");
  // The right arrow adds a single step, 45 to 46, so a key must go the same way as a set value.
  QTest::keyClick(slider, Qt::Key_Right);
  waitWritten();
  EXPECT_EQ(controller->brightness(), 0.46);
  EXPECT_EQ(saved(), "0.460000");
  EXPECT_EQ(steadyRuns(), std::vector<Args>{});

  // The signal ends: the restore brings the operator's last choice to the strip, after the
  // cycle's last run.
  lights.ClearHoldLight();
  lights.RestoreLight();
  const auto calls = strip.calls();
  ASSERT_FALSE(calls.empty());
  // 0.46 times 127 is 58.42, rounded to 58 or 0x3a. The 0.45 chosen before it must not appear,
  // because only the last choice is restored.
  EXPECT_EQ(calls.back(), steady("0x3a"));
  EXPECT_EQ(steadyRuns(), std::vector<Args>{steady("0x3a")});
}

TEST_F(LightScreenTest, TypedText) {
  const struct {
    const char* typed;
    double brightness;  // the start, 0.3, when the text is not a number
    const char* code;   // null: nothing written
    const char* shown;
    int step;
  } cases[] = {
      {"0.25", 0.25, "0x20", "0.250000", 25},
      {" 0.5 ", 0.5, "0x40", "0.500000", 50},
      {"1e-1", 0.1, "0xd", "0.100000", 10},
      {"+.7", 0.7, "0x59", "0.700000", 70},
      // Kept as typed; only the slider and the bar stop at their ends, and the strip's code clamps.
      {"1.5", 1.5, "0x7f", "1.500000", 100},
      {"-0.2", -0.2, "0x0", "-0.200000", 0},
      // Not rounded to the slider's step.
      {"0.333333", 0.333333, "0x2a", "0.333333", 33},
      {"0.300000", 0.3, nullptr, "0.300000", 30},
      {"abc", 0.3, nullptr, "0.300000", 30},
      {"", 0.3, nullptr, "0.300000", 30},
      {"0.5x", 0.3, nullptr, "0.300000", 30},
      {"0,5", 0.3, nullptr, "0.300000", 30},
      {"nan", 0.3, nullptr, "0.300000", 30},
      {"inf", 0.3, nullptr, "0.300000", 30},
      {"1e999", 0.3, nullptr, "0.300000", 30},
      {"0x10", 0.3, nullptr, "0.300000", 30},
      {"\xe4\xba\xae\xe5\xba\xa6 50%", 0.3, nullptr, "0.300000", 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // Each case starts from 0.3 on a new screen, so a refused text has a known value to fall back
    // to.
    lights.setBrightness(0.3);
    auto screen = open();
    strip.clearCalls();
    dir.write("light.cfg", "untouched");

    type(QString::fromUtf8(c.typed));
    EXPECT_EQ(controller->brightness(), c.brightness);
    // After a refused text the entry goes back to the value in force and does not keep what was
    // typed.
    EXPECT_EQ(entry->text(), c.shown);
    EXPECT_EQ(slider->value(), c.step);
    EXPECT_EQ(progress->value(), c.step);
    if (c.code) {
      waitWritten();
      EXPECT_EQ(strip.calls(), std::vector<Args>{steady(c.code)});
      EXPECT_EQ(saved(), c.shown);
    } else {
      // No wait is needed: a change is queued while Return is handled, so an empty queue here
      // means that none was made.
      EXPECT_EQ(controller->pendingChanges(), 0);
      EXPECT_EQ(strip.calls(), std::vector<Args>{});
      EXPECT_EQ(saved(), "untouched");
    }
    // "0.300000" writes nothing either, but only because it equals the current value. It is a
    // valid number, so it must not bring up the hint.
    const bool rejected = !c.code && std::string_view(c.typed) != "0.300000";
    EXPECT_EQ(hint->isVisibleTo(screen.get()), rejected);
    if (rejected) {
      EXPECT_TRUE(hint->text().contains("is not a number")) << hint->text().toStdString();
      EXPECT_TRUE(hint->text().contains("0.300000")) << hint->text().toStdString();
      EXPECT_TRUE(hint->text().contains(QString::fromUtf8(c.typed).trimmed()));
      // The next change takes the hint away.
      preset(*screen, "lightPreset70")->click();
      EXPECT_FALSE(hint->isVisibleTo(screen.get()));
      waitWritten();
    }
  }
}

TEST_F(LightScreenTest, EveryWidgetShowsOneChange) {
  const struct {
    const char* what;
    std::function<void(LightScreenTest&, QWidget&)> change;
    double brightness;
    const char* label;
    const char* shown;
    int step;
    const char* code;
  } cases[] = {
      {"button 70%", [](LightScreenTest& t, QWidget& s) { t.preset(s, "lightPreset70")->click(); },
       0.7, "Light Brightness: 0.70", "0.700000", 70, "0x59"},
      {"button 100%",
       [](LightScreenTest& t, QWidget& s) { t.preset(s, "lightPreset100")->click(); }, 1.0,
       "Light Brightness: 1.00", "1.000000", 100, "0x7f"},
      {"button 0%", [](LightScreenTest& t, QWidget& s) { t.preset(s, "lightPreset0")->click(); },
       0.0, "Light Brightness: 0.00", "0.000000", 0, "0x0"},
      {"slider", [](LightScreenTest& t, QWidget&) { t.slider->setValue(45); }, 0.45,
       "Light Brightness: 0.45", "0.450000", 45, "0x39"},
      {"slider key", [](LightScreenTest& t, QWidget&) { QTest::keyClick(t.slider, Qt::Key_Left); },
       0.09, "Light Brightness: 0.09", "0.090000", 9, "0xb"},
      {"entry", [](LightScreenTest& t, QWidget&) { t.type("0.333333"); }, 0.333333,
       "Light Brightness: 0.33", "0.333333", 33, "0x2a"},
      {"controller", [](LightScreenTest& t, QWidget&) { t.controller->setBrightness(0.875); },
       0.875, "Light Brightness: 0.88", "0.875000", 88, "0x6f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // No case ends at 0.1, so each of them is a real change and must give exactly one signal.
    lights.setBrightness(0.1);
    auto screen = open();
    strip.clearCalls();
    // The spy is attached after open(), so that it counts only what the case itself causes.
    QSignalSpy changes(controller, &LightController::brightnessChanged);

    c.change(*this, *screen);
    EXPECT_EQ(controller->brightness(), c.brightness);
    EXPECT_EQ(label->text(), c.label);
    EXPECT_EQ(entry->text(), c.shown);
    // 0.875 lies between two steps: the slider and the bar go to 88, while the controller, the
    // entry and the file keep the exact value.
    EXPECT_EQ(slider->value(), c.step);
    EXPECT_EQ(progress->value(), c.step);
    // No widget fed the shown value back as a second change.
    EXPECT_EQ(changes.count(), 1);
    waitWritten();
    EXPECT_EQ(strip.calls(), std::vector<Args>{steady(c.code)});
    EXPECT_EQ(saved(), c.shown);
  }
}

TEST_F(LightScreenTest, ChangesReachTheStripInTheOrderTheyWereMadeAcrossVisits) {
  // Each run now takes long enough for changes to pile up, so the screen is left while some are
  // still waiting.
  strip.setDelay(30ms);
  auto screen = open();
  strip.clearCalls();
  preset(*screen, "lightPreset30")->click();
  slider->setValue(45);
  preset(*screen, "lightPreset100")->click();
  type("0.25");
  // The operator leaves and comes back while the strip tool is still busy.
  screen.reset();
  screen = open();
  // The first four runs are the changes in the order they were made. The fifth repeats 0.25
  // because the second visit makes its own opening write, queued behind them.
  EXPECT_EQ(strip.calls(), (std::vector<Args>{steady("0x26"), steady("0x39"), steady("0x7f"),
                                              steady("0x20"), steady("0x20")}));
  EXPECT_EQ(saved(), "0.250000");
  // The writer belongs to the window and serves both visits. A second one would have a queue of
  // its own, and the order between the two would be lost.
  EXPECT_EQ(window.findChildren<LightWriter*>().size(), 1);
}

TEST_F(LightScreenTest, StripToolAbsentStillSaves) {
  // With the tool's file gone a run cannot start; saving must not depend on its success.
  std::filesystem::remove(strip.path());
  auto screen = open();
  preset(*screen, "lightPreset70")->click();
  waitWritten();
  EXPECT_EQ(saved(), "0.700000");
}

TEST_F(UiTest, LightControllerSignalsRealChangesOnly) {
  LightController controller(lights, nullptr);
  QSignalSpy changes(&controller, &LightController::brightnessChanged);
  QSignalSpy hints(&controller, &LightController::hintChanged);

  // None of these three is a change: the brightness is already 0.0, NaN is refused, and step 0 is
  // the same value once more.
  controller.setBrightness(0.0);
  controller.setBrightness(std::numeric_limits<double>::quiet_NaN());
  controller.setStep(0);
  EXPECT_EQ(changes.count(), 0);

  controller.setStep(250);  // clamped to the slider's end
  EXPECT_EQ(controller.brightness(), 1.0);
  controller.setStep(-3);
  EXPECT_EQ(controller.brightness(), 0.0);
  ASSERT_EQ(changes.count(), 2);
  EXPECT_EQ(changes[0][0].toDouble(), 1.0);

  EXPECT_FALSE(controller.setText("bright"));
  EXPECT_EQ(hints.count(), 1);
  // The refused text is 200 characters long but the hint stays under 80, so the hint must shorten
  // what it quotes.
  EXPECT_FALSE(controller.setText(QString(200, 'x')));
  EXPECT_LT(controller.hint().size(), 80);
  EXPECT_TRUE(controller.setText("0"));  // the same value: no change, but the hint is answered
  EXPECT_TRUE(controller.hint().isEmpty());
  EXPECT_EQ(changes.count(), 2);

  // A controller without a window writes everything it queued before it goes.
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller.pendingChanges() == 0; }, kWaitMs));
  strip.setDelay(30ms);
  {
    // Destroying the controller has to block until both slow runs are done. The file and the strip
    // are therefore read right after the scope, without a wait, and must show the second value,
    // 0.5.
    LightController leaving(lights, nullptr);
    leaving.setBrightness(0.7);
    leaving.setBrightness(0.5);
  }
  EXPECT_EQ(dir.read("light.cfg"), "0.500000");
  EXPECT_EQ(strip.calls().back(), steady("0x40"));
}

}  // namespace
}  // namespace brevakt::ui
