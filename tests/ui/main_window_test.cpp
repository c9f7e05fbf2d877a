/*
 * Drives the main window through its public methods and its named child widgets: start-up with the
 * remembered panel, navigation, language switch, close hook, update row and camera line, and then
 * the look and size of the panels inside it. The fixture builds windows on the services of UiTest
 * and counts the hook calls in closed and restarts. Widgets are found by object name, so a renamed
 * widget breaks its tests. What changes through the event loop is awaited before it is checked.
 */
#include "ui/main_window.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QSlider>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionSlider>
#include <QTabBar>
#include <QTabWidget>
#include <QtTest/QTest>
#include <thread>

#include "ui/look.h"
#include "ui/text_label.h"
#include "ui_fixture.h"

namespace brevakt::ui {
namespace {

class MainWindowTest : public UiTest {
 protected:
  // The hooks capture the fixture, so a window must not outlive it; the tests keep theirs in local
  // pointers. The registry is a parameter so that a test can take a panel out first.
  std::unique_ptr<MainWindow> makeWindow(Shottings panels) {
    return std::make_unique<MainWindow>(
        services, std::move(panels), HeaderInfo{"2.0.0", "range-7", cameraLine(false, 1280, 800)},
        MainWindow::Hooks{.onClose = [this] { ++closed; }, .restart = [this] { ++restarts; }});
  }
  std::unique_ptr<MainWindow> makeWindow() { return makeWindow(InitMetadata(services)); }

  // A label with this object name must exist below w, as the result of the search is used
  // directly.
  static QString text(QWidget* w, const char* name) { return w->findChild<QLabel*>(name)->text(); }
  // Presses the button of the open language dialog whose caption is caption.
  static void answer(const QString& caption) {
    QMessageBox* box = nullptr;
    // The box becomes the active modal widget through the event loop, so the lookup is repeated,
    // and the predicate leaves the box it found in box. A failed assertion here ends this helper
    // but not the test that called it.
    ASSERT_TRUE(processUntil(
        [&] { return (box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())); }));
    for (auto* b : box->buttons()) {
      if (b->text() == caption) QTest::mouseClick(b, Qt::LeftButton);
    }
  }

  int closed = 0;
  int restarts = 0;
};

TEST_F(MainWindowTest, FirstStartShowsTheTitleHeaderAndNoPanel) {
  texts.SetLanguages("zh_CN");
  auto w = makeWindow();
  EXPECT_EQ(w->windowTitle(), services.tr("Title"));
  EXPECT_EQ(w->size(), QSize(800, 600));
  w->show();
  w->loadPrevious();
  EXPECT_EQ(text(w.get(), "title"), services.tr("Title") + " - V2.0.0 (range-7)");
  EXPECT_EQ(text(w.get(), "camera"), "Open Camera Success: 1280x800");
  EXPECT_EQ(text(w.get(), "intro"), "An introduction would probably go\nhere, as well as a");
  EXPECT_EQ(w->currentScreen(), nullptr);
  EXPECT_TRUE(w->navigation()->selectedItems().isEmpty());
}

TEST_F(MainWindowTest, NavigationListsThePanelsInRegistryOrderAndRemembersTheChoice) {
  auto w = makeWindow();
  w->show();
  QListWidget* nav = w->navigation();
  QStringList titles;
  for (int i = 0; i < nav->count(); ++i) titles << nav->item(i)->text();
  EXPECT_EQ(titles, (QStringList{"Records", "Network", "Light", "Online", "Advanced"}));
  EXPECT_NE(w->findChild<QPushButton*>("chinese"), nullptr);
  EXPECT_NE(w->findChild<QPushButton*>("english"), nullptr);

  // Row 2 is Light. What is stored is the panel's key "light", neither the row number nor the
  // title shown in the list.
  nav->setCurrentRow(2);
  EXPECT_EQ(prefs.String("currentShotting", "welcome"), "light");
  EXPECT_EQ(text(w.get(), "title"), "Light - V2.0.0 (range-7)");
  EXPECT_EQ(text(w.get(), "intro"), services.tr("LightControl"));
  ASSERT_NE(w->currentScreen(), nullptr);

  // The next start opens the light panel again; a visit builds the screen anew.
  auto again = makeWindow();
  again->show();
  // Both windows share prefs, so the second one reads what choosing row 2 in the first one stored.
  again->loadPrevious();
  EXPECT_EQ(text(again.get(), "title"), "Light - V2.0.0 (range-7)");
  EXPECT_NE(again->currentScreen(), nullptr);
}

TEST_F(MainWindowTest, StoredGarbageOpensNoPanel) {
  for (const char* stored : {"welcome", "", "no-such-panel", "\xff\xfe", "record\n"}) {
    // fromLatin1 turns each byte into one character, so "\xff\xfe" is stored as a text of two
    // characters instead of being replaced as broken UTF-8.
    prefs.SetString("currentShotting", QString::fromLatin1(stored));
    auto w = makeWindow();
    w->loadPrevious();
    EXPECT_EQ(w->currentScreen(), nullptr) << stored;
  }
}

TEST_F(MainWindowTest, PanelMissingFromTheRegistryStaysUnlabelledAndCannotBeOpened) {
  Shottings panels = InitMetadata(services);
  panels.erase("network");
  auto w = makeWindow(std::move(panels));
  // Row 1 is where Network stands in the full list. The row stays when its panel is missing, with
  // a placeholder for its title.
  QListWidgetItem* item = w->navigation()->item(1);
  EXPECT_EQ(item->text(), "Collection Widgets");
  w->navigation()->setCurrentItem(item);
  EXPECT_EQ(w->currentScreen(), nullptr);
}

TEST_F(MainWindowTest, LanguageSwitchStoresTheLanguageAndRestartsOnlyWhenAsked) {
  auto w = makeWindow();
  w->show();
  // The click has to return before the question is answered. A dialog run in an event loop of its
  // own would hold the test here, and answer would not be reached.
  QTest::mouseClick(w->findChild<QPushButton*>("english"), Qt::LeftButton);
  answer("No");
  // The language is stored although the restart was declined; the answer decides about the restart
  // alone.
  EXPECT_EQ(prefs.String("Lang", ""), "en");
  EXPECT_EQ(restarts, 0);

  QTest::mouseClick(w->findChild<QPushButton*>("chinese"), Qt::LeftButton);
  // The caption is Chinese already, because the question is asked in the language that was just
  // chosen. After the click on "english" it was "No".
  answer("重启");
  EXPECT_EQ(prefs.String("Lang", ""), "zh_CN");
  EXPECT_EQ(restarts, 1);
  // Lookups follow at once; the navigation keeps its titles until the restart.
  EXPECT_EQ(services.tr("OK"), "确定");
  EXPECT_EQ(w->navigation()->item(0)->text(), "Records");
}

TEST_F(MainWindowTest, ClosingRunsTheCloseHookOnce) {
  auto w = makeWindow();
  w->show();
  // The first close runs the hook; the second finds the window closed and must leave the counter
  // at 1.
  w->close();
  w->close();
  EXPECT_EQ(closed, 1);
}

TEST(CameraLine, NamesTheFrameSizeOrAsksForARestart) {
  // The flag alone picks the sentence: with false even 0x0 is reported as a size, with true the
  // size is left out.
  EXPECT_EQ(cameraLine(false, 1280, 800), "Open Camera Success: 1280x800");
  EXPECT_EQ(cameraLine(false, 0, 0), "Open Camera Success: 0x0");
  EXPECT_EQ(cameraLine(true, 1280, 800), "Open Camera failed, Please RESTART YOUR DEVICE! ");
}

}  // namespace
}  // namespace brevakt::ui

namespace brevakt::ui {
namespace {

// Every label of the window and of what it shows over itself.
QList<QLabel*> allLabels(QWidget& window) {
  QList<QLabel*> labels = window.findChildren<QLabel*>();
  for (auto* top : QApplication::topLevelWidgets()) {
    if (top != &window && top->parentWidget() == &window) labels += top->findChildren<QLabel*>();
  }
  return labels;
}

TEST_F(MainWindowTest, OutsideTextIsShownAsItIsOnEveryPanel) {
  // A QLabel left on Qt's default AutoText would take such a string for rich text and try to load
  // the image it names.
  const std::string markup = "<h2>Pistol</h2><img src=\"/nonexistent/fifo\">";
  shared.gunMode.set(markup);
  shared.targetCenter.set(markup);
  ASSERT_TRUE(link.id.SetId("<b>7</b>").ok());
  script.setOutput("<h1>IP</h1>=<i>10.0.0.1</i>");
  // Built by hand instead of with makeWindow, whose header is fixed, so that the host name carries
  // markup too.
  auto w = std::make_unique<MainWindow>(services, InitMetadata(services),
                                        HeaderInfo{"2.0.0", "<h1>host</h1>", "camera"},
                                        MainWindow::Hooks{});
  w->show();
  for (int row = 0; row < w->navigation()->count(); ++row) {
    w->navigation()->setCurrentRow(row);
    SCOPED_TRACE(w->navigation()->currentItem()->text().toStdString());
    // Script answers add labels after the panel has opened, so they get time to arrive before the
    // labels are collected.
    QTest::qWait(100);
    for (auto* label : allLabels(*w)) {
      EXPECT_EQ(label->textFormat(), Qt::PlainText)
          << label->objectName().toStdString() << ": " << label->text().toStdString();
    }
  }
  // Plain format alone does not show that the text came through. On row 4 the strings must appear
  // character for character, tags included.
  w->navigation()->setCurrentRow(4);
  EXPECT_EQ(text(w.get(), "gunModeValue").toStdString(), markup);
  EXPECT_EQ(text(w.get(), "targetIdValue"), "<b>7</b>");
  EXPECT_TRUE(text(w.get(), "title").endsWith("(<h1>host</h1>)"));
}

TEST_F(MainWindowTest, WindowKeepsItsSizeWhateverAPanelHolds) {
  std::string manyKeys;
  for (int i = 0; i < 20; ++i) manyKeys += "key" + std::to_string(i) + "=value,";
  std::string garbage;
  // The two outputs strain different things: 20 short pairs make a long list of narrow rows, while
  // 300 pairs with values of 400 letters are too many and too wide at once.
  for (int i = 0; i < 300; ++i) {
    garbage += "k" + std::to_string(i) + "=" + std::string(400, 'x') + ",";
  }
  const std::string outputs[] = {manyKeys, garbage};
  for (const auto& output : outputs) {
    SCOPED_TRACE(output.substr(0, 20));
    script.setOutput(output);
    // W is one of the widest letters, so sixteen of them give a wide id.
    EXPECT_TRUE(link.id.SetId(std::string(16, 'W')).ok());
    // A host name of 300 letters would push the window wider if the title label asked for room for
    // its full text.
    auto w = std::make_unique<MainWindow>(
        services, InitMetadata(services),
        HeaderInfo{"2.0.0", QString(300, 'h'), cameraLine(false, 1280, 800)}, MainWindow::Hooks{});
    w->show();
    // All five rows are opened, and the network panel twice, so that it is also measured after the
    // others have been shown.
    for (int row : {1, 4, 0, 2, 3, 1}) {
      w->navigation()->setCurrentRow(row);
      auto* controller = w->currentScreen()->findChild<NetworkController*>();
      if (controller) {
        // Until the Ethernet answer is in, the card does not hold the rows whose effect on the
        // size is to be measured.
        ASSERT_TRUE(
            processUntil([&] { return !controller->loading(NetworkController::Ethernet); }, 20000));
      }
      QTest::qWait(50);
      EXPECT_EQ(w->size(), QSize(800, 600)) << row;
      // Qt reports a missing size hint as -1, which would slip through the upper limits below.
      EXPECT_GE(w->minimumSizeHint().height(), 0);
      // The present size is not enough: a layout whose minimum exceeds 800x600 would make the
      // window grow as soon as that minimum is enforced.
      EXPECT_LE(w->minimumSizeHint().width(), 800) << row;
      EXPECT_LE(w->minimumSizeHint().height(), 600) << row;
      // The language buttons stay in view.
      for (const char* name : {"chinese", "english"}) {
        auto* button = w->findChild<QPushButton*>(name);
        // A button's own position is relative to its parent, so it is mapped to the window first.
        // A button whose lower edge came to lie at 610 in a window 600 high would then fall
        // outside the rectangle.
        const QRect at(button->mapTo(w.get(), QPoint(0, 0)), button->size());
        EXPECT_TRUE(w->rect().contains(at)) << name;
      }
    }
    // A value too long for its row is cut, with the whole of it at hand.
    w->navigation()->setCurrentRow(1);
    auto* controller = w->currentScreen()->findChild<NetworkController*>();
    ASSERT_TRUE(
        processUntil([&] { return !controller->loading(NetworkController::Ethernet); }, 20000));
    QTest::qWait(50);
    auto* card = w->currentScreen()->findChild<QWidget*>("ethernetCard");
    bool cut = false;
    for (auto* label : card->findChildren<ElidedLabel*>()) {
      if (label->elided()) {
        cut = true;
        EXPECT_EQ(label->toolTip(), label->text());
      }
    }
    // This works in both directions: the word "value" must fit uncut, and at least one of the long
    // values must have been shortened.
    EXPECT_EQ(cut, output == garbage);
  }
}

TEST_F(MainWindowTest, ChineseScreensSayLoadingAndRefuseABrightnessInChinese) {
  texts.SetLanguages("zh_CN");
  // The delay keeps the first answers away while the loading text is read.
  script.setDelay(std::chrono::milliseconds(500));
  std::unique_ptr<QWidget> network(networkScreen(services, &window));
  auto* loading = network->findChild<QLabel*>("loading");
  ASSERT_NE(loading, nullptr);
  EXPECT_EQ(loading->text(), services.tr("Loading"));
  // Comparing with tr alone would also pass if the lookup returned the English text; this line
  // rules that out.
  EXPECT_NE(loading->text(), "Loading…");

  std::unique_ptr<QWidget> light(lightScreen(services, &window));
  auto* entry = light->findChild<QLineEdit*>("lightBrightnessEntry");
  const QString kept = entry->text();
  entry->setText("abc");
  // setText clears the modified flag and does not emit editingFinished, so both are supplied here
  // to imitate an operator who typed and left the entry.
  entry->setModified(true);
  emit entry->editingFinished();
  EXPECT_EQ(light->findChild<QLabel*>("lightBrightnessHint")->text(),
            services.tr("NotABrightness").arg("abc", kept));
  EXPECT_NE(services.tr("NotABrightness"), "\"%1\" is not a number; the brightness stays %2");
  // The screen goes first so that its answers have no receiver. The runs belong to the window's
  // runner and are waited for before the fixture is taken down.
  network.reset();
  ScriptRunner::of(&window).waitForIdle();
}

TEST_F(MainWindowTest, UpdateRowSpeaksTheLanguageInForceWhenShown) {
  auto w = makeWindow();
  w->show();
  // The language changes after the window was built, so the row's text has to be looked up when
  // the row is shown and not in the constructor.
  texts.SetLanguages("zh_CN");
  w->showUpdateProgress(0.5);
  ASSERT_TRUE(processUntil([&] { return w->findChild<QWidget*>("update")->isVisible(); }));
  EXPECT_EQ(text(w.get(), "updateText"), services.tr("InstallingUpdate"));
  EXPECT_NE(text(w.get(), "updateText"),
            "Installing an update, the target restarts when it is in place");
}

}  // namespace
}  // namespace brevakt::ui

namespace brevakt::ui {
namespace {

// The look of the device for one test: the dark theme and its style sheet, undone afterwards.
class TouchTest : public MainWindowTest {
 protected:
  // The members below are initialised before this body runs, so they hold the look from before the
  // dark theme.
  TouchTest() { applyDarkTheme(*qApp); }
  ~TouchTest() override {
    qApp->setStyleSheet(sheet_);
    qApp->setPalette(palette_);
    qApp->setStyle(QStyleFactory::create(style_));
  }

 private:
  QString sheet_ = qApp->styleSheet();
  QPalette palette_ = qApp->palette();
  // The application deletes a style when another replaces it, so the name is kept and the style is
  // made anew from it.
  QString style_ = qApp->style()->name();
};

// The smaller side of every place a finger meets: buttons, boxes, entries, tabs, list rows, the
// slider's handle and the scroll bars.
void expectTouchable(QWidget& root, const std::string& where) {
  // In pixels, compared with the smaller side: a button of 200x30 counts as 30 and fails.
  constexpr int kFinger = 40;
  auto check = [&](const QRect& r, const QString& what) {
    EXPECT_GE(std::min(r.width(), r.height()), kFinger)
        << where << ": " << what.toStdString() << " " << r.width() << "x" << r.height();
  };
  for (auto* w : root.findChildren<QWidget*>()) {
    // Pages of tabs that are not in front are invisible and skipped, so a caller has to bring each
    // tab forward and call again.
    if (!w->isVisible()) continue;
    const QString name = w->metaObject()->className() + QStringLiteral(" ") + w->objectName();
    if (qobject_cast<QAbstractButton*>(w) || qobject_cast<QComboBox*>(w) ||
        qobject_cast<QLineEdit*>(w)) {
      // Buttons inside a tab bar are its small scroll arrows; they are left out, and the tabs are
      // measured below.
      if (!qobject_cast<QTabBar*>(w->parentWidget())) check(w->rect(), name);
    }
    if (auto* bar = qobject_cast<QTabBar*>(w)) {
      // Tabs are painted by the bar and are not widgets, so their rectangles are asked from it.
      for (int i = 0; i < bar->count(); ++i) check(bar->tabRect(i), "tab " + bar->tabText(i));
    }
    if (auto* slider = qobject_cast<QSlider*>(w)) {
      // The handle is no widget either; the style computes its place from an option. The slider's
      // own way to fill that option is protected, so the fields are copied by hand.
      QStyleOptionSlider option;
      option.initFrom(slider);
      option.orientation = slider->orientation();
      // initFrom copies the general widget state only, and styles read the direction from this
      // flag as well.
      if (slider->orientation() == Qt::Horizontal) option.state |= QStyle::State_Horizontal;
      option.minimum = slider->minimum();
      option.maximum = slider->maximum();
      option.sliderPosition = slider->value();
      check(slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle,
                                            slider),
            "slider handle");
    }
    if (auto* scroll = qobject_cast<QScrollBar*>(w)) check(scroll->rect(), "scroll bar");
    if (auto* view = qobject_cast<QListView*>(w)) {
      for (int row = 0; row < view->model()->rowCount(); ++row) {
        check(view->visualRect(view->model()->index(row, 0)), "row " + QString::number(row));
      }
    }
  }
}

TEST_F(TouchTest, EveryControlIsBigEnoughForAFinger) {
  // A list without rows would give expectTouchable nothing to measure.
  for (double v : {9.7, 0.0, 10.0}) shared.dataList.append(v);
  std::string manyKeys;
  for (int i = 0; i < 40; ++i) manyKeys += "key" + std::to_string(i) + "=value,";
  script.setOutput(manyKeys);
  auto w = makeWindow();
  w->show();
  for (int row = 0; row < w->navigation()->count(); ++row) {
    w->navigation()->setCurrentRow(row);
    if (auto* controller = w->currentScreen()->findChild<NetworkController*>()) {
      // The network panel is measured once per tab, and then its join dialog, which is a window of
      // its own.
      ASSERT_TRUE(processUntil([&] { return !controller->loading(NetworkController::WiFi); }));
      auto* tabs = w->currentScreen()->findChild<QTabWidget*>();
      for (int tab = 0; tab < tabs->count(); ++tab) {
        tabs->setCurrentIndex(tab);
        QTest::qWait(20);
        expectTouchable(*w, "network tab " + std::to_string(tab));
      }
      w->currentScreen()->findChild<QPushButton*>("wifiConnect")->click();
      auto* dialog = w->findChild<QDialog*>("connectWiFiDialog");
      ASSERT_TRUE(processUntil([&] { return dialog->isVisible(); }));
      expectTouchable(*dialog, "join dialog");
      // Rejecting closes the dialog without starting a join.
      dialog->reject();
    }
    QTest::qWait(20);
    expectTouchable(*w, w->navigation()->currentItem()->text().toStdString());
  }
}

// The header's camera line follows the camera's state, in the window's language, whichever
// thread tells it; a detection file set aside in this run stays named there.
TEST_F(MainWindowTest, CameraLineFollowsTheCameraAndTheSceneInBothLanguages) {
  using detect::CameraState;
  using detect::HealthStatus;
  using detect::SceneState;
  const HealthStatus ok{
      .camera = CameraState::Ok, .opened = true, .width = 1280, .height = 800, .setAside = {}};
  // Two statuses share CameraState::Lost, and opened tells them apart: a camera that was not
  // opened asks for a restart of the device, one that was opened before is being looked for.
  HealthStatus neverOpened = ok;
  neverOpened.camera = CameraState::Lost;
  neverOpened.opened = false;
  // Each copy differs from ok in one respect, so a wrong line points to the field that caused it.
  HealthStatus lost = ok, frozen = ok, wrongSize = ok, spot = ok, over = ok, dark = ok;
  lost.camera = CameraState::Lost;
  frozen.camera = CameraState::Frozen;
  wrongSize.camera = CameraState::WrongSize;
  wrongSize.height = 720;
  spot.scene = SceneState::BrightSpot;
  over.scene = SceneState::OverExposed;
  dark.scene = SceneState::Dark;
  HealthStatus setAside = ok;
  setAside.setAside = {"o_center.json"};
  // A default HealthStatus counts as success with 0x0. In Chinese the part up to the size stays
  // English, and what follows the bar is translated.
  const struct {
    const char* lang;
    std::vector<std::pair<HealthStatus, QString>> lines;
  } cases[] = {
      {"en",
       {{ok, "Open Camera Success: 1280x800"},
        {HealthStatus{}, "Open Camera Success: 0x0"},
        {neverOpened, "Open Camera failed, Please RESTART YOUR DEVICE! "},
        {lost, "Camera lost: the target keeps looking for it"},
        {frozen, "Camera frozen: no new picture, the target opens it again"},
        {wrongSize,
         "Open Camera Success: 1280x720 | picture size differs from the calibration: calibrate "
         "again"},
        {spot, "Open Camera Success: 1280x800 | a bright spot stays in view"},
        {over, "Open Camera Success: 1280x800 | picture over-exposed"},
        {dark, "Open Camera Success: 1280x800 | picture too dark"},
        {setAside,
         "Open Camera Success: 1280x800 | o_center.json was unreadable: kept aside as "
         "o_center.json.unreadable and made again"}}},
      {"zh_CN",
       {{lost, "摄像头丢失：靶机正在重新查找"},
        {frozen, "摄像头画面冻结：没有新画面，靶机正在重新打开"},
        {wrongSize, "Open Camera Success: 1280x720 | 画面尺寸与校准时不同：请重新校准"},
        {spot, "Open Camera Success: 1280x800 | 画面中有亮点一直存在"},
        {over, "Open Camera Success: 1280x800 | 画面过曝"},
        {dark, "Open Camera Success: 1280x800 | 画面太暗"},
        {setAside,
         "Open Camera Success: 1280x800 | o_center.json 无法读取：已另存为 "
         "o_center.json.unreadable 并重新生成"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    texts.SetLanguages(c.lang);
    auto w = makeWindow();
    w->show();
    for (const auto& [status, line] : c.lines) {
      EXPECT_EQ(cameraLine(status, texts), line);
      // The thread is joined before the event loop turns again, so setCameraLine has to return
      // without waiting for the window's thread, or both would hang. The status is copied into s
      // because not every compiler lets a lambda capture a structured binding by reference.
      std::thread([&, s = status] { w->setCameraLine(cameraLine(s, texts)); }).join();
      // The label changes when the window's thread gets to its events, hence the wait.
      EXPECT_TRUE(processUntil([&] { return text(w.get(), "camera") == line; }))
          << line.toStdString();
    }
  }
}

}  // namespace
}  // namespace brevakt::ui
