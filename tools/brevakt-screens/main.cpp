// Renders the operator window with each of its panels, in English and in Chinese, to PNG files,
// with the shared values filled as on a target in use: a calibrated centre and a dozen shots.
// Runs on Qt's offscreen platform, so it needs no display; the pictures are of the real widgets.
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QListWidget>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "brevakt/build_settings.h"
#include "ui/dialog_tasks.h"
#include "ui/look.h"
#include "ui/main_window.h"
#include "ui/panels.h"
#include "ui/services.h"

namespace {

void usage() {
  std::fputs(
      "usage: brevakt-screens [--out DIR] [--messages DIR]\n"
      "Writes <panel>-<lang>.png for every panel of the operator window, window-<lang>.png\n"
      "before a panel is chosen, and <dialog>-dialog-<lang>.png for the language, change-ID,\n"
      "calibration, match-mode and Wi-Fi dialogs, into DIR (default: screens). Message files are "
      "read from\n"
      "--messages (default: the current directory). Uses a scratch directory for preferences\n"
      "and the brightness file; no device program is run.\n",
      stderr);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brevakt;
  std::filesystem::path out = "screens";
  std::filesystem::path messages = ".";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (a == "--messages" && i + 1 < argc) {
      messages = argv[++i];
    } else {
      usage();
      return 2;
    }
  }
  std::filesystem::create_directories(out);
  char scratchTemplate[] = "/tmp/brevakt-screens-XXXXXX";
  const std::filesystem::path scratch = ::mkdtemp(scratchTemplate);
  qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((scratch / "config").string()));
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");

  i18n::Catalog texts;
  if (auto err = texts.load(messages); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  ui::InitFont();
  QApplication app(argc, argv);
  ui::applyFont(app);
  ui::applyDarkTheme(app);

  ui::Preferences prefs;
  shottings::Values shared;
  shared.targetCenter.set("641.50,402.25");
  for (double score : {9.7, 10.4, 8.9, 10.9, 9.2, 7.6, 0.0, 10.1, 9.9, 8.3, 10.6, 9.5}) {
    shared.dataList.append(score);
  }
  gunlink::Link link;
  link.id.SetId("204817");
  device::Lights lights({.tool = scratch / "no-strip", .configFile = scratch / "light.cfg"});
  lights.setBrightness(0.7);
  device::Network network(scratch / "no-script");
  detect::Calibration calibration;
  ui::Services services{texts, prefs, shared, link, lights, network, calibration, nullptr};

  int written = 0;
  for (const char* lang : {"en", "zh_CN"}) {
    texts.SetLanguages(lang);
    ui::MainWindow window(services, ui::InitMetadata(services),
                          {build::kVersion, "range-7", ui::cameraLine(false, 1280, 800)}, {});
    window.show();
    // Lets queued values, timers and layouts settle.
    auto settle = [] {
      QTimer timer;
      timer.setSingleShot(true);
      QEventLoop loop;
      QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
      timer.start(300);
      loop.exec();
    };
    // The window, with dialog drawn over its middle as the operator sees it.
    auto save = [&](const std::string& name, QWidget* dialog = nullptr) {
      settle();
      QPixmap picture = window.grab();
      if (dialog) {
        const QPixmap over = dialog->grab();
        QPainter painter(&picture);
        painter.drawPixmap((picture.width() - over.width()) / 2,
                           (picture.height() - over.height()) / 2, over);
      }
      const auto file = out / (name + "-" + lang + ".png");
      if (picture.save(QString::fromStdString(file.string()))) {
        ++written;
        std::printf("%s\n", file.c_str());
      }
    };
    save("window");
    const auto& order = ui::ShottingIndex().at("");
    for (std::size_t row = 0; row < order.size(); ++row) {
      window.navigation()->setCurrentRow(static_cast<int>(row));
      save(order[row]);
    }

    // The dialogs, each over the window as the operator sees it, then closed again.
    auto saveDialog = [&](const std::string& name, QWidget* dialog) {
      if (!dialog) return;
      save(name + "-dialog", dialog);
      dialog->close();
    };
    auto modal = [] { return QApplication::activeModalWidget(); };
    auto select = [&](const std::string& id) {
      const auto at = std::find(order.begin(), order.end(), id) - order.begin();
      window.navigation()->setCurrentRow(static_cast<int>(at));
    };
    window.chooseLanguage(lang == std::string("en") ? "en" : "zh_CN");
    saveDialog("language", modal());

    select("advanced");
    auto* changeId =
        ui::changeTargetId(services, &window, {.period = std::chrono::milliseconds(10)});
    auto* calibration = ui::recalibration(
        services, &window, {.period = std::chrono::milliseconds(10), .calibrate = {}});
    window.findChild<QPushButton*>("changeTargetIdButton")->click();
    settle();  // the task's timer opens the dialog
    saveDialog("change-id", changeId->dialog());
    window.findChild<QPushButton*>("calibrationButton")->click();
    settle();
    saveDialog("calibration", calibration->dialog());
    window.findChild<QPushButton*>("matchModeButton")->click();
    saveDialog("match", modal());
    link.mode.SetMode(NORMAL);

    select("network");
    if (auto* connect = window.findChild<QPushButton*>("wifiConnect")) {
      settle();  // the script's answers fill the tab first
      connect->click();
      saveDialog("wifi", window.findChild<QDialog*>("connectWiFiDialog"));
    }
    delete changeId;
    delete calibration;
  }
  std::filesystem::remove_all(scratch);
  return written > 0 ? 0 : 1;
}
