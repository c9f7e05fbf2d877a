#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QWidget>
#include <filesystem>

#include "fixtures/fake_tool.h"
#include "fixtures/temp_dir.h"
#include "ui/network_controller.h"
#include "ui/services.h"

namespace brevakt::ui {

// Runs the event loop until cond holds or timeout passes; false when it never held. For waits on
// queued calls and timers in tests (QTRY_* report to QtTest, not to GoogleTest).
template <class F>
bool processUntil(F cond, int timeoutMs = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!cond()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

// Real core objects for the screens under test: message files from the source tree, preferences
// in a temporary configuration directory, a fake strip tool and a fake network script, the
// brightness file in the temporary directory. No camera side (vision is absent).
class UiTest : public ::testing::Test {
 protected:
  UiTest() {
    EXPECT_TRUE(texts.load(std::filesystem::path(BREVAKT_SOURCE_DIR) / "resources"));
    texts.SetLanguages("en");
  }

  fixtures::TempDir dir;
  // Before the settings store opens: the preferences live in the temporary directory.
  const bool configured = [this] {
    return qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((dir / "config").string()));
  }();
  fixtures::FakeTool strip{dir.path(), "ws2812b"};
  fixtures::FakeTool script{dir.path(), "netcli.sh"};
  i18n::Catalog texts;
  Preferences prefs;
  shottings::Values shared;
  gunlink::Link link;
  device::Lights lights{{.tool = strip.path(), .configFile = dir / "light.cfg"}};
  device::Network network{script.path()};
  detect::Calibration calibration;
  // Goes before the core objects above: what lives with the window (the network screen's script
  // runs) ends first.
  QWidget window;
  Services services{texts, prefs, shared, link, lights, network, calibration, nullptr, dir.path()};
};

}  // namespace brevakt::ui
