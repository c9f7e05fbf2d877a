/*
 * Builds the online screen under English and then Chinese, and expects the same untranslated label
 * and value texts from its form both times.
 */
#include <QFormLayout>
#include <QLabel>
#include <memory>

#include "ui/panels.h"
#include "ui_fixture.h"

namespace brevakt::ui {
namespace {

TEST_F(UiTest, OnlineScreenShowsThreeFixedRows) {
  for (const char* lang : {"en", "zh_CN"}) {
    SCOPED_TRACE(lang);
    texts.SetLanguages(lang);
    std::unique_ptr<QWidget> screen(onlineScreen(services, &window));
    auto* form = screen->findChild<QFormLayout*>();
    ASSERT_NE(form, nullptr);
    std::vector<std::pair<QString, QString>> rows;
    for (int i = 0; i < form->rowCount(); ++i) {
      auto* label = qobject_cast<QLabel*>(form->itemAt(i, QFormLayout::LabelRole)->widget());
      auto* value = qobject_cast<QLabel*>(form->itemAt(i, QFormLayout::FieldRole)->widget());
      // A field that is not a QLabel casts to null and ends the test here, before its text is
      // read.
      ASSERT_TRUE(label && value);
      rows.emplace_back(label->text(), value->text());
    }
    const std::vector<std::pair<QString, QString>> expected{
        {"MQTT Server:", "Value"}, {"MQTT User:", "Something"}, {"MQTT Password:", "Something"}};
    // Comparing whole lists also catches extra, missing or reordered rows.
    EXPECT_EQ(rows, expected);
  }
}

}  // namespace
}  // namespace brevakt::ui
