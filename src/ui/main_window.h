#pragma once

#include <QMainWindow>
#include <QPointer>
#include <functional>
#include <string>

#include "detect/camera_health.h"
#include "i18n/i18n.h"
#include "ui/panels.h"

class QLabel;
class QListWidget;
class QScrollArea;
class QTimer;
class QVBoxLayout;

namespace brevakt::ui {

struct Services;

// What the header shows besides the panel: fixed for the life of the window.
struct HeaderInfo {
  QString version;   // "2.0.0"
  QString hostName;  // "unknown" when it cannot be read
  QString cameraLine;
};

// The header's camera line from the camera loop's state when the window is built.
QString cameraLine(bool openFailed, double width, double height);
// The header's camera line for the camera's and the scene's state: the line above while the
// camera works (with what is wrong after it), the fault and what the target does otherwise.
QString cameraLine(const detect::HealthStatus& status, const i18n::Catalog& texts);

// The operator's window: the navigation of the panels on the left (with the language buttons
// below it) and the chosen panel under its header on the right. Lives on the user-interface
// thread like every widget.
class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  struct Hooks {
    // Runs once when the window is closed by the operator or by a termination request, before
    // the event loop ends.
    std::function<void()> onClose;
    // Replaces the process by a new copy of the program (the language switch's "Restart").
    std::function<void()> restart;
  };

  MainWindow(Services& services, Shottings panels, HeaderInfo header, Hooks hooks,
             QWidget* parent = nullptr);

  // Shows the panel p: header lines from it, its screen built anew in the content area.
  void setPanel(const Shotting& p);
  // Selects the panel stored under "currentShotting" (default "welcome", which names none).
  void loadPrevious();
  // The language buttons: select the language, store it and offer a restart.
  void chooseLanguage(const QString& lang);
  // The answer of the restart offer.
  void confirmCallback(bool answer);
  // Shows that an update is being downloaded and installed: progress from 0 to 1, or below 0
  // while the size is unknown. Any thread: the window takes it on its own thread.
  void showUpdateProgress(double progress);
  // Replaces the header's camera line. Any thread: the window takes it on its own thread.
  void setCameraLine(const QString& line);

  // The screen shown in the content area, null before a panel was chosen.
  QWidget* currentScreen() const { return screen_; }
  QListWidget* navigation() const { return nav_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QWidget* makeNav();
  QString titleLine(const QString& title) const;
  void select(const std::string& id);

  Services& services_;
  const Shottings panels_;
  const HeaderInfo header_;
  Hooks hooks_;
  QListWidget* nav_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* camera_ = nullptr;
  QLabel* intro_ = nullptr;
  QWidget* update_ = nullptr;
  // Hides the update row when reports stop: a check that failed after its download says nothing
  // more, and one that succeeded replaces the program.
  QTimer* updateQuiet_ = nullptr;
  QScrollArea* content_ = nullptr;
  QPointer<QWidget> screen_;
};

}  // namespace brevakt::ui
