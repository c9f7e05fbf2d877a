#include "app/startup.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QTimer>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <memory>
#include <random>
#include <string_view>
#include <thread>

#include "app/instance_lock.h"
#include "app/process.h"
#include "app/restart.h"
#include "app/settings.h"
#include "app/termination.h"
#include "app/watchdog.h"
#include "brevakt/build_settings.h"
#include "common/files.h"
#include "common/log.h"
#include "detect/allocator.h"
#include "device/match_button.h"
#include "gunlink/codec.h"
#include "gunlink/mode.h"
#include "gunlink/processmsg.h"
#include "gunlink/target_id.h"
#include "i18n/i18n.h"
#include "online/receive.h"
#include "ui/dialog_tasks.h"
#include "ui/look.h"
#include "ui/main_window.h"
#include "ui/panels.h"
#include "ui/preferences.h"
#include "ui/services.h"
#include "update/updater.h"
#include "update/versions.h"

namespace brevakt::app {
namespace {

constexpr const char* kLockFile = ".target-app.lock";

// The directory of the log and of the examined images; tests move it with BREVAKT_SAVE_DIR.
std::filesystem::path savePath() {
  const char* dir = std::getenv("BREVAKT_SAVE_DIR");
  return dir && *dir ? std::filesystem::path(dir) : std::filesystem::path("/tmp/brevakt/");
}

// mkdir -p with the given mode for the directories it makes.
common::Status makeDirectories(const std::filesystem::path& dir, mode_t mode) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      return common::FailErrno("mkdir " + partial.string());
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return common::Fail("mkdir " + dir.string() + ": not a directory", ENOTDIR);
  }
  return {};
}

// Where the program was started, which holds its data files and the verification pictures; "."
// (the same directory) when its name cannot be read.
std::filesystem::path workingDirectory() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path(".") : dir;
}

// The message files belong to the program's version: they lie beside its executable, or, where
// they do not, in the working directory.
std::filesystem::path messageDirectory() {
  const std::filesystem::path dir =
      executablePath().value_or(std::filesystem::path()).parent_path();
  if (!dir.empty() && common::FileExists(dir / "active.en.toml")) return dir;
  return ".";
}

// The machine's name for the window header; "unknown" when it cannot be read.
std::string getHostname() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "unknown";
  return name;
}

// A new target's identity: a random number below 2^20, seeded from the clock.
QString randomTargetId() {
  const auto ns = std::chrono::system_clock::now().time_since_epoch().count();
  std::mt19937_64 gen(static_cast<std::uint64_t>(ns));
  return QString::number(std::uniform_int_distribution<int>(0, (1 << 20) - 1)(gen));
}

// Long-lived tasks run until the process ends; nothing stops or joins them.
template <class F>
void startTask(F&& task) {
  std::thread(std::forward<F>(task)).detach();
}

[[noreturn]] void endProcess(int status) {
  common::flushLog();
  std::fflush(nullptr);
  // Tasks are neither stopped nor awaited: they end with the process.
  ::_exit(status);
}

// The one way out for failures after which the system must not go on, whichever thread meets
// them: no static destructors run under the other tasks.
[[noreturn]] void fatalExit(const std::string& text, int status) {
  std::fprintf(stderr, "%s\n", text.c_str());
  endProcess(status);
}

}  // namespace

int run(int argc, char** argv) {
  // Asked by the self-update and the supervisor of a new version, before anything else runs.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("%s\n", build::kVersion);
    return 0;
  }
  common::useStdoutLogger();

  // The message files are part of the installation; without them nothing can be shown. Once the
  // tasks start, never destroyed: tasks that are not joined look texts up until the process ends.
  auto ownTexts = std::make_unique<i18n::Catalog>(fatalExit);
  i18n::Catalog* texts = ownTexts.get();
  if (auto loaded = texts->load(messageDirectory()); !loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().message.c_str());
    return 2;
  }

  // One copy at a time: two would fight over the camera, the port and the files. A copy started
  // by a restart first lets the copy it replaces end.
  awaitReplacedProcess();
  InstanceLock lock;
  const common::Result<InstanceLock::State> locked = lock.acquire(kLockFile);
  if (!locked) {
    std::cout << "无法打开锁文件: " << locked.error().message << std::endl;
    // A failure, so that a supervisor tries again (the directory may become writable).
    return 1;
  }
  if (*locked == InstanceLock::State::Held) {
    std::cout << "程序已经在运行中" << std::endl;
    return 0;
  }
  const Termination termination;

  // The versions the self-update installed live beside the operator's data; what an interrupted
  // update left there goes, by the one copy that holds the lock (never beside an update).
  const std::string programName =
      executablePath().value_or(std::filesystem::path()).filename().string();
  auto versions = std::make_shared<update::VersionStore>(
      workingDirectory() / "versions", programName.empty() ? "brevakt" : programName);
  versions->removeStale();

  // The log and the save directory come before anything that logs or saves.
  const std::filesystem::path saveDir = savePath();
  if (auto err = common::makeLog({.directory = saveDir}); !err) {
    spdlog::info("Set Log failed: {}", err.error().message);
  }
  spdlog::info("Target Version: {} {}", build::kVersion, build::kBuildTag);
  const std::string rollBack = versions->takeNotice();
  if (!rollBack.empty()) spdlog::warn("{}", rollBack);
  if (common::Status made = makeDirectories(saveDir, 0755); !made) {
    std::fprintf(stderr, "%s\n", made.error().message.c_str());
    endProcess(1);
  }

  ownTexts.release();
  detect::tuneAllocatorForFrames();
  // The scoring mode is read before the camera loop starts, so that a centre detected at its start
  // is already measured in that mode.
  const bool precise = ui::Preferences().Bool("PreciseScoring", false);
  spdlog::info("Precise scoring: {}", precise);
  const std::filesystem::path devicePrograms = deviceProgramDirectory();
  // The supervisor, when one runs this program, hears from the watchdog that the parts that
  // must never stop are alive, and ends and restarts a program that hangs. Never deleted: its
  // beats run until the process ends.
  auto* watchdog =
      new Watchdog(Watchdog::fdFromEnvironment(),
                   secondsFromEnvironment("BREVAKT_WATCHDOG_BEAT", std::chrono::seconds(5)));
  // never deleted: see Process
  auto* process = new Process(saveDir, *texts, fatalExit, precise, devicePrograms,
                              watchdog->part("the camera loop"));

  // The camera loop reads frames from now on, so the window can show at once what it reached.
  startTask([process] { process->vision.camera.cameraMain(); });

  // Protobuf's diagnostics of bad datagrams belong in the log, not on standard error.
  gunlink::routeProtobufLog();
  // Gun-link server on every IPv4 address, port 10000, at most 1000 shots waiting for their
  // scores at once.
  process->server =
      gunlink::udpserver::NewServer("0.0.0.0", "10000",
                                    {.clock = &process->timers.clock(),
                                     .loopTick = watchdog->part("the gun link's receive loop")});
  process->server->RegisterMsgHandler(
      [ctx = process->link.context()](gunlink::udpserver::MsgContext& mc) {
        gunlink::ProcessMsg(ctx, mc);
      });
  process->server->RegisterDumpMsgHandler(gunlink::DumpMsg);
  // Told when the receive loop has closed the socket and left.
  auto serverLeft = std::make_shared<std::promise<void>>();
  const std::shared_future<void> serverEnded = serverLeft->get_future().share();
  startTask([process, serverLeft] {
    process->server->Start();
    serverLeft->set_value();
  });
  watchdog->start(process->timers);

  // The font is registered before the application, whose widgets take it at creation.
  ui::InitFont();

  // The application owns the event loop every widget and queued call needs; the argument list
  // is kept as the program received it, before Qt takes its own options out.
  Application application(argc, argv);
  QApplication& app = application.app;
  const std::vector<std::string>& args = application.args;
  ui::Preferences prefs;
  ui::applyFont(app);
  ui::applyDarkTheme(app);

  // A drawn identity is stored at once, so the target keeps it across restarts. The copy in the
  // working directory brings it back when the settings store was lost.
  const bool autoUpdate = prefs.Bool("AutoUpdate", true);
  const std::optional<QString> keptId = ui::readKeptTargetId(".");
  QString targetId = prefs.String("TargetId", QString());
  if (targetId.isNull() && keptId) {
    targetId = *keptId;
    spdlog::warn("TargetId missing from the settings: restored {} from {}", targetId.toStdString(),
                 ui::kTargetIdFile);
  } else if (targetId.isNull()) {
    targetId = randomTargetId();
  }
  prefs.SetString("TargetId", targetId);
  if (keptId != targetId) {
    if (auto kept = ui::keepTargetId(".", targetId); !kept)
      spdlog::error("{}", kept.error().message);
  }

  // Guns address the target by this identity; an identity the link refuses is not looked at here.
  (void)process->link.id.SetId(targetId.toStdString());
  // Score reports made before the first broker connection carry it too. One that cannot name a
  // topic level would send every report astray: the log and the window say so.
  process->online.SetTargetID(targetId.toStdString());
  const bool topicIdBad = !online::validTopicLevel(targetId.toStdString());
  if (topicIdBad) {
    spdlog::error("The target ID \"{}\" cannot name an MQTT topic level: no score report is sent",
                  targetId.toStdString());
  }

  // The language before any panel, so that every text is made in it.
  texts->SetLanguages(prefs.String("Lang", "en").toStdString());

  // The panels share one set of services, so each screen sees the same state.
  auto* services = new ui::Services{*texts,
                                    prefs,
                                    process->shared,
                                    process->link,
                                    process->lights,
                                    process->network,
                                    process->calibration,
                                    &process->vision,
                                    workingDirectory()};
  ui::Shottings panels = ui::InitMetadata(*services);

  // Closing the main window ends the application. The header's camera line follows the camera's
  // state from now on.
  app.setWindowIcon(QIcon(":/qt-project.org/qmessagebox/images/qtlogo-64.png"));
  auto& camera = process->vision.camera;
  const ui::HeaderInfo header{build::kVersion, QString::fromStdString(getHostname()),
                              ui::cameraLine(camera.health.status(), *texts)};
  ui::MainWindow* window = nullptr;
  window = new ui::MainWindow(
      *services, std::move(panels), header,
      {.onClose =
           [process, serverEnded] {
             // Guns must stop getting answers before the window goes: stop the gun-link server
             // and give its loop the moment it needs to close the socket, at most 1 s.
             process->server->Stop("manual shutdown");
             serverEnded.wait_for(std::chrono::seconds(1));
           },
       .restart =
           [process, args, &window, devicePrograms] {
             // Returns only when no new copy started; this one then runs on.
             static_cast<void>(
                 restart({.args = args,
                          .monitor = devicePrograms / "monitor",
                          .stopServer = [process] { process->server->Stop("manual stop"); },
                          .hideWindow = [&window] { window->hide(); },
                          .stopCamera = [process] { process->vision.camera.stopCamera = true; },
                          .beforeExit = [] { common::flushLog(); }},
                         ""));
           }});

  // Self-update, when "AutoUpdate" is true: an installed version is started in place of this
  // one; it needs the window, which shows the download meanwhile.
  if (autoUpdate) {
    // never deleted: its checks run until the process ends, also should the restart into a new
    // version fail
    update::autoUpdateVersion(
        {.restart =
             [process, args, window, devicePrograms, versions, &prefs](const std::string&) {
               // Without a supervisor this program starts the new version itself, counts its
               // starts and puts this version back when it does not come up.
               const auto own = executablePath().value_or(std::filesystem::path());
               auto next = [versions, own] {
                 const update::Launch l = versions->next(own, build::kVersion);
                 if (!l.rolledBack.empty()) spdlog::warn("{}", l.rolledBack);
                 return l.exe;
               };
               const std::filesystem::path first = supervised() ? "" : next();
               return restart(
                   {.args = args,
                    .monitor = devicePrograms / "monitor",
                    .stopServer = [process] { process->server->Stop("manual stop"); },
                    .hideWindow =
                        [window] {
                          QMetaObject::invokeMethod(
                              window, [window] { window->hide(); }, Qt::BlockingQueuedConnection);
                        },
                    .stopCamera = [process] { process->vision.camera.stopCamera = true; },
                    // What the operator chose goes to disk before the process is replaced.
                    .beforeExit =
                        [&prefs] {
                          prefs.flush();
                          common::flushLog();
                        },
                    .watch = secondsFromEnvironment("BREVAKT_UPDATE_START_WATCH",
                                                    std::chrono::seconds(3)),
                    .afterFailedStart = next},
                   first.string());
             },
         .progress = [window](double p, const common::Status&) { window->showUpdateProgress(p); },
         .store = versions,
         .timers = &process->timers,
         // The first check waits a minute; demonstrations of the update do not.
         .startDelay =
             secondsFromEnvironment("BREVAKT_UPDATE_START_DELAY", std::chrono::seconds(60))})
        .release();
  }

  // The dialogs and the online tasks need the window to ask from.
  ui::changeTargetId(*services, window);
  ui::recalibration(*services, window);
  // Tests of the whole program shorten the discovery waits, which otherwise hold the first score
  // report back for 140 s.
  const online::DiscoveryOptions discovery{
      .startDelay =
          secondsFromEnvironment("BREVAKT_DISCOVERY_START_DELAY", std::chrono::seconds(20)),
      .window = secondsFromEnvironment("BREVAKT_DISCOVERY_WINDOW", std::chrono::seconds(120)),
      .brokerFile = workingDirectory() / kRememberedBrokerFile};
  startTask([process, id = targetId.toStdString(), discovery] {
    online::Receive({}, process->online, id, discovery);
  });
  process->statusFeed =
      std::make_unique<common::Periodic>(process->timers, std::chrono::seconds(1), [process] {
        online::TargetStatus status;
        const detect::HealthStatus health = process->vision.camera.health.status();
        status.camera = detect::cameraStateName(health.camera);
        status.scene = detect::sceneStateName(health.scene);
        status.ringWidth = process->calibration.centerFrame.load();
        status.shotType = process->calibration.shotType.load();
        process->online.SetStatus(std::move(status));
      });
  // The watchers start last: each may change the mode or the strip the window shows.
  process->matchButton = std::make_unique<device::MatchButton>(
      process->lights,
      [process](bool match) { process->link.mode.SetMode(match ? MATCH : NORMAL); },
      process->timers, process->buttonLane,
      device::MatchButtonOptions{.tool = devicePrograms / "pairgpio"});
  process->lights.RestoreLight();
  process->networkWatch = std::make_unique<device::NetworkWatch>(
      process->network, process->lights, process->timers, process->background);

  // The window is never deleted, so the camera loop's threads may hand it lines until the end.
  camera.health.listen([window, texts](const detect::HealthStatus& status) {
    window->setCameraLine(ui::cameraLine(status, *texts));
  });
  window->setCameraLine(ui::cameraLine(camera.health.status(), *texts));  // a change meanwhile

  // A termination signal closes the window the way the operator would, but the end is not the
  // operator's: its status says so, and a supervisor starts the program again.
  bool terminated = false;
  termination.onTermination(
      [window, &terminated] {
        terminated = true;
        window->close();
      },
      &app);
  window->show();
  window->loadPrevious();
  QTimer::singleShot(0, &app, [] {
    // The first pass of the event loop paints the window; the line marks the end of start-up.
    spdlog::debug("window shown");
    common::flushLog();
    detect::returnFreedMemory();
  });
  if (topicIdBad) {
    QTimer::singleShot(0, window, [window, texts, targetId] {
      auto* box = new QMessageBox(
          QMessageBox::Warning, window->windowTitle(),
          QString::fromStdString(texts->MustLocalizeWithId("TargetIdNotATopicStored"))
              .arg(targetId),
          QMessageBox::Ok, window);
      box->setTextFormat(Qt::PlainText);
      box->setObjectName("targetIdTopicNotice");
      box->setAttribute(Qt::WA_DeleteOnClose);
      box->open();
    });
  }
  if (!rollBack.empty()) {
    QTimer::singleShot(0, window, [window, texts, rollBack] {
      auto* box =
          new QMessageBox(QMessageBox::Warning, window->windowTitle(),
                          QString::fromStdString(texts->MustLocalizeWithId("UpdateRolledBack")),
                          QMessageBox::Ok, window);
      box->setInformativeText(QString::fromStdString(rollBack));
      box->setTextFormat(Qt::PlainText);
      box->setObjectName("rollBackNotice");
      box->setAttribute(Qt::WA_DeleteOnClose);
      box->open();
    });
  }
  // A new version proves itself by running a while with its start-up complete; the version
  // before it is kept until then.
  QTimer::singleShot(secondsFromEnvironment("BREVAKT_UPDATE_GOOD_AFTER", std::chrono::seconds(60)),
                     &app, [process, versions] {
                       if (!process->server->Running()) return;
                       // Disk work, off the user-interface thread.
                       process->background.Post([versions] {
                         const common::Result<std::string> good =
                             versions->markGood(executablePath().value_or(std::filesystem::path()));
                         const std::string done = good ? *good : good.error().message;
                         if (!done.empty()) spdlog::info("{}", done);
                       });
                     });
  app.exec();

  if (!terminated) watchdog->closedByOperator();
  // The lock goes last, so that no new copy starts while this one still ends.
  if (common::Status released = lock.release(); !released) {
    std::cout << "无法删除锁文件: " << released.error().message << std::endl;
  }
  endProcess(terminated ? 128 + SIGTERM : 0);
}

}  // namespace brevakt::app
