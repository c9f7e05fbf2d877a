// The shot records screen with a long list, on the offscreen platform: opening the screen, and
// the user-interface thread's share of one more hit (the posted delivery, the rows inserted into
// the model and, with the screen shown, the list view's layout and repaint, the plot's new dot,
// mean and group size). Every shot has a place on a rifle face, spread as a real group.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTemporaryDir>
#include <QWidget>
#include <cmath>
#include <memory>
#include <random>

#include "ui/panels.h"
#include "ui/services.h"
#include "ui/shot_list_model.h"

namespace {

using namespace brevakt;

// The core objects a screen is given; only the texts and the records list matter here.
struct Core {
  explicit Core(std::filesystem::path d) : dir(std::move(d)) {
    (void)texts.load(std::filesystem::path(BREVAKT_SOURCE_DIR) / "resources");
    texts.SetLanguages("en");
  }
  std::filesystem::path dir;
  i18n::Catalog texts;
  ui::Preferences prefs;
  shottings::Values shared;
  gunlink::Link link;
  device::Lights lights{{.tool = "/nonexistent/ws2812b", .configFile = dir / "light.cfg"}};
  device::Network network{"/nonexistent/netcli.sh"};
  detect::Calibration calibration;
  ui::Services services{texts, prefs, shared, link, lights, network, calibration, nullptr, dir};
};

Core* core = nullptr;
QWidget* window = nullptr;

std::mt19937 rng(1);

// A shot of a group about 12 mm across around the centre, with the picture name the target gives.
shottings::ShotMark nextShot() {
  std::normal_distribution<float> spread(0.5f, 2.0f);
  return {.xMm = spread(rng),
          .yMm = spread(rng),
          .shotType = "Rifle",
          .picture = "pictures/20261216-101500.123_G1_7.jpg"};
}

void fill(std::size_t n) {
  core->shared.dataList.clear();
  for (std::size_t i = 0; i < n; ++i)
    core->shared.dataList.append(static_cast<double>(i % 110) / 10, nextShot());
}

// Until the screen is laid out and painted once.
void settle() {
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
}

void BM_OpenRecordsScreen(benchmark::State& state) {
  fill(static_cast<std::size_t>(state.range(0)));
  settle();
  for (auto _ : state) {
    std::unique_ptr<QWidget> screen(ui::targetScreen(core->services, window));
    screen->resize(640, 540);
    screen->show();
    settle();
    state.PauseTiming();
    screen.reset();
    settle();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenRecordsScreen)->Arg(0)->Arg(10000)->Unit(benchmark::kMillisecond);

// One hit appended to a list of state.range(0) values, delivered to a model with no view.
void BM_AppendToModel(benchmark::State& state) {
  fill(static_cast<std::size_t>(state.range(0)));
  ui::ShotListModel model(core->shared.dataList);
  settle();
  for (auto _ : state) {
    core->shared.dataList.append(9.5, nextShot());
    QCoreApplication::processEvents();
  }
  if (model.rowCount() != static_cast<int>(core->shared.dataList.size()))
    state.SkipWithError("rows behind the list");
}
BENCHMARK(BM_AppendToModel)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

// The same with the records screen shown: the list view lays out and repaints the new row.
void BM_AppendToShownScreen(benchmark::State& state) {
  fill(static_cast<std::size_t>(state.range(0)));
  std::unique_ptr<QWidget> screen(ui::targetScreen(core->services, window));
  screen->resize(640, 540);
  screen->show();
  settle();
  for (auto _ : state) {
    core->shared.dataList.append(9.5, nextShot());
    QCoreApplication::processEvents();
  }
  settle();
}
BENCHMARK(BM_AppendToShownScreen)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir dir;
  qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());  // keep the settings store out of $HOME
  QApplication app(argc, argv);
  Core c(dir.path().toStdString());
  core = &c;
  QWidget w;
  window = &w;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
