/*
 * Pairs each panel ID with its texts and a function that builds its screen, while ShottingIndex
 * keeps the panels' order, which the sorted Shottings map would lose.
 */
#include "ui/panels.h"

#include "ui/services.h"

namespace brevakt::ui {

const std::map<std::string, std::vector<std::string>>& ShottingIndex() {
  static const std::map<std::string, std::vector<std::string>> index{
      {"", {"record", "network", "light", "online", "advanced"}}};
  return index;
}

Shottings InitMetadata(Services& s) {
  // The stored functions hold s by reference, so the Services object must outlive the returned map
  // and any copy of it.
  auto view = [&s](QWidget* (*screen)(Services&, QWidget*)) {
    return [&s, screen](QWidget* window) { return screen(s, window); };
  };
  return {
      {"record", {s.tr("Records"), s.tr("ShotRecords"), view(targetScreen), false}},
      {"network", {s.tr("Network"), s.tr("NetworkStatus"), view(networkScreen), false}},
      {"light", {s.tr("Light"), s.tr("LightControl"), view(lightScreen), false}},
      {"online", {"Online", "Online title", view(onlineScreen), true}},
      {"advanced", {s.tr("Advanced"), s.tr("AdvanceSetting"), view(advancedScreen), false}},
  };
}

}  // namespace brevakt::ui
