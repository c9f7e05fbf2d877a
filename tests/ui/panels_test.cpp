/*
 * Checks that the panel registry and the navigation index agree, and that each indexed panel has a
 * title and builds a screen.
 */
#include "ui/panels.h"

#include <QWidget>
#include <memory>

#include "ui_fixture.h"

namespace brevakt::ui {
namespace {

TEST_F(UiTest, RegistryHoldsTheFivePanelsInNavigationOrder) {
  texts.SetLanguages("zh_CN");
  const Shottings panels = InitMetadata(services);
  const auto& order = ShottingIndex().at("");
  ASSERT_EQ(order, (std::vector<std::string>{"record", "network", "light", "online", "advanced"}));
  for (const auto& id : order) {
    // Stops at a missing id, since the at() calls below would throw.
    ASSERT_TRUE(panels.contains(id)) << id;
    EXPECT_FALSE(panels.at(id).Title.isEmpty()) << id;
    EXPECT_EQ(panels.at(id).SupportWeb, id == "online") << id;
    std::unique_ptr<QWidget> screen(panels.at(id).View(&window));
    EXPECT_NE(screen, nullptr) << id;
  }
  // With zh_CN set, this title must match its translation, while the online texts stay literal.
  EXPECT_EQ(panels.at("record").Title, services.tr("Records"));
  EXPECT_EQ(panels.at("online").Title, "Online");
  EXPECT_EQ(panels.at("online").Intro, "Online title");
}

}  // namespace
}  // namespace brevakt::ui
