// Renders the operator window with each of its panels, in English and in Chinese, to PNG files,
// with the shared values filled as on a target in use: a calibrated centre and a dozen shots, each
// with its place on the face and a verification picture rendered from a synthetic face.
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
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "brevakt/build_settings.h"
#include "detect/scoring.h"
#include "detect/verification_pictures.h"
#include "synth/target_render.h"
#include "ui/dialog_tasks.h"
#include "ui/look.h"
#include "ui/main_window.h"
#include "ui/panels.h"
#include "ui/services.h"

namespace {

void usage() {
  std::fputs(
      "usage: brevakt-screens [--out DIR] [--messages DIR] [--size WxH] [--hostile]\n"
      "Writes <panel>-<lang>.png for every panel of the operator window, window-<lang>.png\n"
      "before a panel is chosen, and <dialog>-dialog-<lang>.png for the language, change-ID,\n"
      "calibration, match-mode and Wi-Fi dialogs, into DIR (default: screens). Message files are "
      "read from\n"
      "--messages (default: the current directory). --size sets the window's size (default\n"
      "800x600). Uses a scratch directory for preferences, the brightness file, the sample\n"
      "verification pictures and a sample network script, the only device program run.\n"
      "--hostile makes that script print many keys, long values and garbage, and stores markup\n"
      "as the centre and the ID. Exits with 1 when the window's size changed on any screen.\n",
      stderr);
}

// A rifle group as a shooter leaves it on the face: a dozen shots a little low and right of the
// centre, one of them a miss that the camera did not find. Each shot that was found gets the
// verification picture the target would write, rendered from a synthetic face with the holes shot
// so far, into workDir/pictures.
void shootSampleGroup(brevakt::shottings::FloatList& records,
                      const std::filesystem::path& workDir) {
  using namespace brevakt;
  const synth::Scene face{};  // 1280 x 800, centre (640, 400), a rifle face
  const detect::RingGeometry rings = detect::ringGeometry(face.markRadius, face.shotType);
  // centerFrame is a length in pixels that stands for 2.5 mm on the face, so at 25 pixels the
  // scale would be 10 pixels per mm.
  const float pxPerMm = rings.centerFrame / 2.5f;
  const struct {
    float x, y;  // mm from the centre, y down as the camera sees it
  } shots[] = {{1.2f, 0.8f}, {-0.6f, 1.9f},  {2.4f, -0.7f}, {0.3f, 0.2f},
               {3.1f, 2.3f}, {-1.5f, -1.1f}, {NAN, NAN},    {0.9f, 3.4f},
               {1.8f, 1.1f}, {-0.2f, -2.4f}, {4.7f, 0.5f},  {1.1f, 1.6f}};
  std::filesystem::create_directories(workDir / "pictures");
  // scene collects the holes from shot to shot, with noise and blur for the pictures, while face
  // stays as it was and gives the geometry.
  synth::Scene scene = face;
  scene.noiseSigma = 3;
  scene.blur = 3;
  // Twelve shots 40 seconds apart take 480 seconds, so the last one lies two minutes before now
  // and none in the future.
  auto time = std::chrono::system_clock::now() - std::chrono::minutes(10);
  int seq = 0;
  for (const auto& shot : shots) {
    // A miss uses up its number too: the seventh shot gets no picture, so the numbers given to the
    // pictures go from 6 to 8.
    ++seq;
    time += std::chrono::seconds(40);
    if (std::isnan(shot.x)) {
      records.append(0.0, {.xMm = {}, .yMm = {}, .shotType = face.shotType, .picture = {}});
      continue;
    }
    // y grows downwards in both the shots and the image, so no sign changes. At 10 pixels per mm
    // the first shot, 1.2 and 0.8 mm off a centre at (640, 400), would land at (652, 408).
    const float x = face.centerX + shot.x * pxPerMm, y = face.centerY + shot.y * pxPerMm;
    // Added before the picture is rendered, so that it shows this hole as well as the earlier
    // ones. The radius of 2.25 mm makes a hole 4.5 mm wide.
    scene.hits.push_back({.x = x, .y = y, .radius = 2.25f * pxPerMm});
    const float score =
        detect::distanceToRifleSocre(detect::checkDistance(x, y, face.centerX, face.centerY),
                                     rings.centerPoint, rings.centerFrame);
    const detect::PictureMarks marks{.hit = {x, y},
                                     .spotRadius = 2.25f * pxPerMm,
                                     .score = score,
                                     .centerX = face.centerX,
                                     .centerY = face.centerY,
                                     .centerPoint = rings.centerPoint,
                                     .centerFrame = rings.centerFrame,
                                     .shotType = face.shotType};
    const std::string name = "pictures/" + detect::pictureFileName(time, "G1", seq);
    cv::imwrite((workDir / name).string(), detect::renderPicture(synth::render(scene), marks, 320));
    // A score of 11 or more is recorded as 0.0, as a miss is, but keeps its position and picture;
    // a lower one is recorded unchanged.
    records.append(score >= 11 ? 0.0 : score,
                   {.xMm = shot.x, .yMm = shot.y, .shotType = face.shotType, .picture = name});
  }
}

// A stand-in for the network script: a connected target, or one whose script prints far more
// and stranger output than any screen can hold.
void writeNetworkScript(const std::filesystem::path& path, bool hostile) {
  std::string status;
  if (hostile) {
    for (int i = 0; i < 20; ++i) {
      status += "key" + std::to_string(i) + "=value" + std::to_string(i) + ",";
    }
    status += "<h2>IP</h2>=<img src=/dev/zero>,LONG=" + std::string(600, 'x');
  }
  // The answers stand between single quotes in the script, so none of them may contain one. The
  // stream is a temporary that closes at the end of this statement, so the script is complete
  // before it is made executable. A command without a case prints nothing.
  std::ofstream(path) << "#!/bin/sh\n"
                         "case \"$1 $2\" in\n"
                         "  'eth status') echo '"
                      << (hostile ? status : "IP=192.168.1.20,MAC=02:42:ac:11:00:02,Speed=100Mb/s")
                      << "' ;;\n"
                         "  'wifi status') echo '"
                      << (hostile ? status : "IP=192.168.4.31,SSID=Range-AP,Signal=-58 dBm")
                      << "' ;;\n"
                         "  '4g status') echo '"
                      << (hostile ? status : "IP=0.0.0.0,Operator=,Signal=")
                      << "' ;;\n"
                         "  'wifi list') echo '"
                      << (hostile ? std::string(2000, 'n') + ",Range-AP"
                                  : "Range-AP,Clubhouse,Guest")
                      << "' ;;\n"
                         "  '4g isenabled') echo disabled ;;\n"
                         "esac\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brevakt;
  std::filesystem::path out = "screens";
  std::filesystem::path messages = ".";
  int width = 0, height = 0;
  bool hostile = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (a == "--messages" && i + 1 < argc) {
      messages = argv[++i];
    } else if (a == "--hostile") {
      hostile = true;
    } else if (a == "--size" && i + 1 < argc &&
               std::sscanf(argv[++i], "%dx%d", &width, &height) == 2 && width > 0 && height > 0) {
    } else {
      usage();
      return 2;
    }
  }
  std::filesystem::create_directories(out);
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char scratchTemplate[] = "/tmp/brevakt-screens-XXXXXX";
  const std::filesystem::path scratch = ::mkdtemp(scratchTemplate);
  qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((scratch / "config").string()));
  // Qt reads this when the QApplication is made, so it has to be set before. A platform that the
  // caller named wins, for instance to watch the windows on a real display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");

  i18n::Catalog texts;
  if (auto loaded = texts.load(messages); !loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().message.c_str());
    return 1;
  }
  ui::InitFont();
  QApplication app(argc, argv);
  ui::applyFont(app);
  ui::applyDarkTheme(app);

  ui::Preferences prefs;
  shottings::Values shared;
  shared.targetCenter.set(hostile ? "<h1>641.50</h1><img src='/dev/zero'>" : "641.50,402.25");
  shootSampleGroup(shared.dataList, scratch);
  gunlink::Link link;
  (void)link.id.SetId(hostile ? "<b>WWWWWWWWWWWWW</b>" : "204817");
  // No tool of this name is put into the scratch directory, so setting the brightness starts no
  // device program.
  device::Lights lights({.tool = scratch / "no-strip", .configFile = scratch / "light.cfg"});
  lights.setBrightness(0.7);
  writeNetworkScript(scratch / "netcli.sh", hostile);
  device::Network network(scratch / "netcli.sh");
  detect::Calibration calibration;
  // Made once for both languages: what a dialog changes in the shared objects during the English
  // round is still there in the Chinese one.
  ui::Services services{texts, prefs, shared, link, lights, network, calibration, nullptr, scratch};

  int written = 0;
  bool grew = false;
  for (const char* lang : {"en", "zh_CN"}) {
    texts.SetLanguages(lang);
    ui::MainWindow window(services, ui::InitMetadata(services),
                          {build::kVersion, "range-7", ui::cameraLine(false, 1280, 800)}, {});
    if (width > 0) window.resize(width, height);
    window.show();
    // Taken right after show as the yardstick for this round: save compares the window with it
    // each time, so growth on one panel is reported for the later ones too while it lasts.
    const QSize size = window.size();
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
      if (window.size() != size) {
        std::fprintf(stderr, "%s-%s: the window grew from %dx%d to %dx%d\n", name.c_str(), lang,
                     size.width(), size.height(), window.width(), window.height());
        grew = true;
      }
      QPixmap picture = window.grab();
      if (dialog) {
        const QPixmap over = dialog->grab();
        // The dialog is a window of its own, so grabbing the main window leaves it out and it is
        // painted on here. The painter ends with this block, before the picture is saved. A 400
        // pixel wide dialog over an 800 pixel wide window starts at x = 200; one wider than the
        // window is cut at both sides.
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
    // The header's top, as the camera's state changes it.
    {
      detect::HealthStatus status{.camera = detect::CameraState::Ok,
                                  .scene = detect::SceneState::Ok,
                                  .opened = true,
                                  .width = 1280,
                                  .height = 800,
                                  .setAside = {}};
      const struct {
        const char* name;
        detect::CameraState camera;
        detect::SceneState scene;
        int height;
        std::vector<std::string> setAside;
      } states[] = {
          {"ok", detect::CameraState::Ok, detect::SceneState::Ok, 800, {}},
          {"lost", detect::CameraState::Lost, detect::SceneState::Ok, 800, {}},
          {"frozen", detect::CameraState::Frozen, detect::SceneState::Ok, 800, {}},
          {"wrong-size", detect::CameraState::WrongSize, detect::SceneState::BrightSpot, 720, {}},
          {"set-aside", detect::CameraState::Ok, detect::SceneState::Ok, 800, {"o_center.json"}},
      };
      for (const auto& st : states) {
        status.camera = st.camera;
        status.scene = st.scene;
        status.height = st.height;
        status.setAside = st.setAside;
        window.setCameraLine(ui::cameraLine(status, texts));
        settle();
        // Only the top 110 pixels are kept, and the size is not compared here; a window that grew
        // and stayed so shows at the next save.
        const QPixmap header = window.grab(QRect(0, 0, window.width(), 110));
        const auto file = out / (std::string("header-") + st.name + "-" + lang + ".png");
        if (header.save(QString::fromStdString(file.string()))) {
          ++written;
          std::printf("%s\n", file.c_str());
        }
      }
      // Puts back the line that the window was created with; otherwise the panel pictures would
      // carry the last state, "set-aside".
      window.setCameraLine(ui::cameraLine(false, 1280, 800));
    }
    const auto& order = ui::ShottingIndex().at("");
    for (std::size_t row = 0; row < order.size(); ++row) {
      // The row in the navigation list and the position in order have to agree, because the
      // picture is named after order[row].
      window.navigation()->setCurrentRow(static_cast<int>(row));
      save(order[row]);
    }

    // The dialogs, each over the window as the operator sees it, then closed again.
    auto saveDialog = [&](const std::string& name, QWidget* dialog) {
      // Without a dialog there is no picture and no error. Closing it after the picture matters
      // for modal(), which could otherwise still find this dialog when the next one is asked for.
      if (!dialog) return;
      save(name + "-dialog", dialog);
      dialog->close();
    };
    // Finds a dialog only while it is open, so whatever opens it must return at once; one run with
    // exec() would hold up the program until someone closed it.
    auto modal = [] { return QApplication::activeModalWidget(); };
    auto select = [&](const std::string& id) {
      // id has to be one of those in order; for an unknown one this gives order.size(), which is
      // past the last row.
      const auto at = std::find(order.begin(), order.end(), id) - order.begin();
      window.navigation()->setCurrentRow(static_cast<int>(at));
    };
    window.chooseLanguage(lang == std::string("en") ? "en" : "zh_CN");
    saveDialog("language", modal());

    select("advanced");
    // Both tasks open their dialogs from a timer, so they have to exist before the wait that
    // follows the click.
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
    // link also serves the network pictures and the next language, so the mode is set back after
    // the match dialog.
    link.mode.SetMode(NORMAL);

    select("network");
    if (auto* connect = window.findChild<QPushButton*>("wifiConnect")) {
      settle();  // the script's answers fill the tab first
      connect->click();
      saveDialog("wifi", window.findChild<QDialog*>("connectWiFiDialog"));
    }
    // They were made for this round's window and go before it does; the next round makes its own.
    delete changeId;
    delete calibration;
  }
  std::filesystem::remove_all(scratch);
  return written > 0 && !grew ? 0 : 1;
}
