#include "ui/main_window.h"

#include <gtest/gtest.h>

#include <QApplication>

#include "i18n/i18n.h"

namespace brevakt::ui {
namespace {

const std::filesystem::path kResources = std::filesystem::path(BREVAKT_SOURCE_DIR) / "resources";

class MainWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(texts.load(kResources), ""); }
  static inline i18n::Catalog texts;
};

TEST_F(MainWindowTest, TitledInTheSelectedLanguageAndClosesOnce) {
  texts.SetLanguages("zh_CN");
  int closed = 0;
  {
    ui::MainWindow window(texts, [&] { ++closed; });
    EXPECT_EQ(window.windowTitle().toStdString(), texts.MustLocalizeWithId("Title"));
    EXPECT_EQ(window.size(), QSize(800, 600));
    window.show();
    window.close();
    window.close();
  }
  EXPECT_EQ(closed, 1);
  texts.SetLanguages("en");
  ui::MainWindow english(texts, [] {});
  EXPECT_EQ(english.windowTitle(), "Electronic Target");
}

}  // namespace
}  // namespace brevakt::ui
