#pragma once

#include <QString>
#include <functional>
#include <map>
#include <string>
#include <vector>

class QWidget;

namespace brevakt::ui {

struct Services;

// One panel of the navigation. View builds the panel's screen anew on each visit; window is the
// main window, over which the screen's dialogs are shown.
struct Shotting {
  QString Title;
  QString Intro;
  std::function<QWidget*(QWidget* window)> View;
  bool SupportWeb = false;
};

using Shottings = std::map<std::string, Shotting>;

// Navigation node ID to the ordered IDs of its children; the root is "".
const std::map<std::string, std::vector<std::string>>& ShottingIndex();

// The five panels, titles and introductions looked up now, in the language selected at start.
Shottings InitMetadata(Services& services);

// The screens, each built on the user-interface thread for one visit.
QWidget* targetScreen(Services& services, QWidget* window);    // "record"
QWidget* networkScreen(Services& services, QWidget* window);   // "network"
QWidget* lightScreen(Services& services, QWidget* window);     // "light"
QWidget* onlineScreen(Services& services, QWidget* window);    // "online"
QWidget* advancedScreen(Services& services, QWidget* window);  // "advanced"

}  // namespace brevakt::ui
