/*
 * Checks which font file is chosen, that the choice is published in an environment variable, and
 * that applying it ends in a family with Simplified Chinese. The fixture moves into a temporary
 * directory, since the font paths are relative.
 */
#include "ui/look.h"

#include <unistd.h>

#include <QApplication>
#include <QFontDatabase>

#include "ui_fixture.h"

namespace brevakt::ui {
namespace {

// InitFont looks in the working directory, as the program does.
class FontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    qunsetenv(kFontVariable);
  }
  void TearDown() override {
    std::filesystem::current_path(previous_);
    // InitFont sets the variable for the whole process, so it is cleared again for the tests that
    // follow.
    qunsetenv(kFontVariable);
  }

  fixtures::TempDir dir;

 private:
  std::filesystem::path previous_;
};

TEST_F(FontTest, ChoosesSourceHanWhenPresentElseSimhei) {
  // The directory holds no fonts yet, so simhei.ttf is named without being present.
  EXPECT_EQ(InitFont(), "resources/simhei.ttf");
  EXPECT_EQ(qEnvironmentVariable(kFontVariable), "resources/simhei.ttf");
  std::filesystem::create_directory(dir / "resources");
  dir.write("resources/SourceHan.ttf", "");
  EXPECT_EQ(InitFont(), "resources/SourceHan.ttf");
  EXPECT_EQ(qEnvironmentVariable(kFontVariable), "resources/SourceHan.ttf");
}

TEST_F(FontTest, MissingOrBrokenFontFileFallsBackToAFontWithChinese) {
  std::filesystem::create_directory(dir / "resources");
  // The empty file still counts as present.
  for (const char* content : {"", "not a font at all", "\x01\x02\x03garbage"}) {
    dir.write("resources/SourceHan.ttf", content);
    InitFont();
    const QString family = applyFont(*qApp);
    ASSERT_FALSE(family.isEmpty()) << content;
    EXPECT_TRUE(QFontDatabase::writingSystems(family).contains(QFontDatabase::SimplifiedChinese))
        << family.toStdString();
  }
}

}  // namespace
}  // namespace brevakt::ui
