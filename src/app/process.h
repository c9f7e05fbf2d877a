#pragma once

#include <chrono>
#include <memory>

#include "cache/cache.h"
#include "common/serial_queue.h"
#include "common/timer_queue.h"
#include "detect/calibration.h"
#include "detect/result_point.h"
#include "detect/vision.h"
#include "device/lights.h"
#include "device/match_button.h"
#include "device/network.h"
#include "gunlink/link.h"
#include "gunlink/udpserver/server.h"
#include "i18n/i18n.h"
#include "online/session.h"
#include "shottings/values.h"

namespace brevakt::app {

// In the working directory: the score reports not yet acknowledged by a broker, and the broker
// last announced (with its password, readable by the owner and the group only).
inline constexpr const char* kPendingReportsFile = "mqtt_pending.jsonl";
inline constexpr const char* kRememberedBrokerFile = "mqtt_broker.json";

// The process-wide objects, created once by the entry and alive until the process ends: tasks that
// are never joined keep using them while the process exits. Each module gets the ones it needs by
// reference; none is reachable any other way.
struct Process {
  // fatal ends the process for the failures after which the system must not go on. precise is the
  // scoring mode the camera loop starts with. devicePrograms holds the strip tool and the network
  // script. cameraAlive is the camera loop's tick to the watchdog.
  Process(const std::filesystem::path& savePath, const i18n::Catalog& texts, common::Fatal fatal,
          bool precise = false, const std::filesystem::path& devicePrograms = "/usr/bin",
          std::function<void()> cameraAlive = {});

  const i18n::Catalog& texts;

  // Every timer of the program; first, so that it outlives everything that schedules on it.
  common::TimerQueue timers;
  detect::Calibration calibration;
  shottings::Values shared;
  // Results of scored shots, kept 3 s against repeated shot events; cleaned once a day.
  cache::Cache<detect::resultPoint> shotCache{std::chrono::nanoseconds(0), std::chrono::hours(24),
                                              timers};

  gunlink::Link link;
  std::unique_ptr<gunlink::udpserver::Server> server;
  online::Session online;
  // Feeds the camera and scene state, the calibration's ring width and shot type into the
  // session's status message, once a second (it publishes only what changed).
  std::unique_ptr<common::Periodic> statusFeed;
  device::Lights lights;
  device::Network network;
  // Slow work that timers start (the network watch's script runs, marking a new version good):
  // a timer callback must not wait for a child program or the disk, so it hands the work here.
  common::SerialQueue background;
  // Made by start-up once the saved brightness is back on the strip.
  std::unique_ptr<device::NetworkWatch> networkWatch;
  // The button tool's runs and the strip work of match mode; a lane of their own, so that a slow
  // network script never holds up a reading.
  common::SerialQueue buttonLane;
  std::unique_ptr<device::MatchButton> matchButton;  // made by start-up
  // The strip's red signal follows the camera's state: a lane of its own, as the camera loop's
  // threads only queue (a blink's end waits for its last run).
  common::SerialQueue cameraSignal;

  detect::Vision vision;
};

}  // namespace brevakt::app
