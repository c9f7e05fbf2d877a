#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/fatal.h"
#include "common/result.h"

// The LED strip. Every change of the strip is one run of the strip tool; the steady brightness the
// operator chose survives restarts in "light.cfg"; a blinking signal (red: camera fault, yellow: no
// network) owns the strip while the hold flag is set.
//
// Threads: every operation may be called from any thread (start-up, the light screen's change
// handler, the camera loop, the match watcher, the network watch). Tool runs from different
// threads are not serialised, except that a steady brightness set after the hold flag was cleared
// goes to the strip only after the last run of every cycle that was still running.
namespace brevakt::device {

struct LightOptions {
  std::filesystem::path tool = "/usr/bin/ws2812b";
  std::filesystem::path configFile = "light.cfg";
  // Each half of a blink pass: this long on, this long off.
  std::chrono::milliseconds blink = std::chrono::seconds(1);
  // A run of the strip tool past this is killed and counts as failed.
  std::chrono::milliseconds toolTimeLimit = std::chrono::seconds(10);
  // Told when "light.cfg" cannot be opened for writing (status 1): the operator's brightness
  // could not survive a restart.
  common::Fatal fatal{};
};

// The strip's brightness code: 0 for 0 or less (or not a number), 127 for 1 or more, otherwise 127
// times the brightness rounded half away from zero.
int brightnessCode(double brightness);

// "light.cfg"'s content for a brightness: six decimals, no line end.
std::string lightFileText(double brightness);

// The brightness that "light.cfg"'s content holds: one number, leading blanks and a "+" allowed,
// anything after it ignored; absent when the content does not start with a number.
std::optional<double> parseLightFile(std::string_view content);

class Lights {
 public:
  // Takes the saved brightness from "light.cfg" at once, so that a signal raised before start-up
  // restores the strip (a camera fault saves the brightness first) keeps the operator's value.
  explicit Lights(LightOptions options = {});
  // Ends the red cycles this object started, waiting for their last run.
  ~Lights();
  Lights(const Lights&) = delete;
  Lights& operator=(const Lights&) = delete;

  // The steady brightness, nominally 0 to 1; 0 when "light.cfg" held none.
  double brightness() const { return brightness_.load(); }
  void setBrightness(double value) { brightness_.store(value); }

  // Whether a blinking signal holds the strip (steady changes wait until it is over).
  bool IsLightHeld() const { return hold_.load(); }
  // Ends the blinking: every running cycle stops after its pass in progress. Only the network
  // watch calls it.
  void ClearHoldLight();

  // Sends the brightness's code to the strip unless a signal holds it.
  void SetLight(double brightness);
  // Rereads "light.cfg" into the brightness and sends it, unless a signal holds the strip.
  void RestoreLight();
  // Writes the brightness to "light.cfg", whole (a new file renamed over the old one). When
  // nothing can be written there, the error goes to the fatal handler and comes back.
  common::Status SaveLight();
  // One short full-brightness flash in red with blue.
  void FlashLight();
  // Sets the hold flag and blinks red in a task of its own until the flag is cleared.
  void RedCycleLight();
  // Ends the red cycles (a camera that is back): when no yellow cycle holds the strip, the hold
  // flag is cleared and the steady brightness restored after the red cycles' last runs, so the
  // strip shows what it showed before the fault.
  void EndRedCycleLight();
  // Sets the hold flag and blinks yellow in the calling thread until the flag is cleared (or stop
  // is requested).
  void YellowCycleLight(std::stop_token stop = {});

 private:
  struct Colour {
    const char* g;
    const char* r;
    const char* b;
  };
  struct CycleTask {
    std::jthread thread;
    std::atomic<bool> done{false};
  };

  bool takeHold();
  void cycle(Colour on, bool reportFailures, std::stop_token stop);
  void pause(std::stop_token stop);
  // Takes the brightness from "light.cfg"; false when the file cannot be read.
  common::Status readLightFile();

  const LightOptions options_;
  std::atomic<double> brightness_{0.0};
  std::atomic<bool> hold_{false};

  // Guards the count of running cycles; cycles and waiting setters meet on changed_.
  std::mutex lock_;
  std::condition_variable_any changed_;
  int runningCycles_ = 0;
  int yellowCycles_ = 0;
  bool closing_ = false;

  // Two saves at once would interleave their writes into one file.
  std::mutex saveLock_;

  std::mutex tasksLock_;
  std::list<CycleTask> redTasks_;
};

}  // namespace brevakt::device
