#include "ui/main_window.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest/QTest>

#include "ui_fixture.h"

namespace brevakt::ui {
namespace {

class MainWindowTest : public UiTest {
 protected:
  std::unique_ptr<MainWindow> makeWindow(Shottings panels) {
    return std::make_unique<MainWindow>(
        services, std::move(panels), HeaderInfo{"2.0.0", "range-7", cameraLine(false, 1280, 800)},
        MainWindow::Hooks{.onClose = [this] { ++closed; }, .restart = [this] { ++restarts; }});
  }
  std::unique_ptr<MainWindow> makeWindow() { return makeWindow(InitMetadata(services)); }

  static QString text(QWidget* w, const char* name) { return w->findChild<QLabel*>(name)->text(); }
  // Presses the button of the open language dialog whose caption is caption.
  static void answer(const QString& caption) {
    QMessageBox* box = nullptr;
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

  nav->setCurrentRow(2);
  EXPECT_EQ(prefs.String("currentShotting", "welcome"), "light");
  EXPECT_EQ(text(w.get(), "title"), "Light - V2.0.0 (range-7)");
  EXPECT_EQ(text(w.get(), "intro"), services.tr("LightControl"));
  ASSERT_NE(w->currentScreen(), nullptr);

  // The next start opens the light panel again; a visit builds the screen anew.
  auto again = makeWindow();
  again->show();
  again->loadPrevious();
  EXPECT_EQ(text(again.get(), "title"), "Light - V2.0.0 (range-7)");
  EXPECT_NE(again->currentScreen(), nullptr);
}

TEST_F(MainWindowTest, StoredGarbageOpensNoPanel) {
  for (const char* stored : {"welcome", "", "no-such-panel", "\xff\xfe", "record\n"}) {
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
  QListWidgetItem* item = w->navigation()->item(1);
  EXPECT_EQ(item->text(), "Collection Widgets");
  w->navigation()->setCurrentItem(item);
  EXPECT_EQ(w->currentScreen(), nullptr);
}

TEST_F(MainWindowTest, LanguageSwitchStoresTheLanguageAndRestartsOnlyWhenAsked) {
  auto w = makeWindow();
  w->show();
  QTest::mouseClick(w->findChild<QPushButton*>("english"), Qt::LeftButton);
  answer("No");
  EXPECT_EQ(prefs.String("Lang", ""), "en");
  EXPECT_EQ(restarts, 0);

  QTest::mouseClick(w->findChild<QPushButton*>("chinese"), Qt::LeftButton);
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
  w->close();
  w->close();
  EXPECT_EQ(closed, 1);
}

TEST(CameraLine, NamesTheFrameSizeOrAsksForARestart) {
  EXPECT_EQ(cameraLine(false, 1280, 800), "Open Camera Success: 1280x800");
  EXPECT_EQ(cameraLine(false, 0, 0), "Open Camera Success: 0x0");
  EXPECT_EQ(cameraLine(true, 1280, 800), "Open Camera failed, Please RESTART YOUR DEVICE! ");
}

}  // namespace
}  // namespace brevakt::ui
