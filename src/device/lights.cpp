#include "device/lights.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/files.h"
#include "common/log.h"
#include "common/runner.h"

namespace brevakt::device {
namespace {

// Enough for any sensible way of writing one number.
constexpr std::size_t kMaxLightFile = 4096;

}  // namespace

int brightnessCode(double brightness) {
  if (!(brightness > 0)) return 0;
  if (brightness >= 1) return 127;
  return static_cast<int>(std::lround(127.0 * brightness));
}

std::string lightFileText(double brightness) {
  return fmt::format("{:.6f}", brightness);
}

std::optional<double> parseLightFile(std::string_view content) {
  const char* p = content.data();
  const char* end = p + content.size();
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  if (p < end && *p == '+') {
    ++p;
    // from_chars takes a "-" of its own, which after the "+" would be a second sign.
    if (p < end && *p == '-') return std::nullopt;
  }
  double value = 0;
  // from_chars ignores the locale, which the interface toolkit may have changed.
  const auto [next, ec] = std::from_chars(p, end, value);
  if (ec != std::errc() || next == p) return std::nullopt;
  return value;
}

Lights::Lights(LightOptions options) : options_(std::move(options)) {
  (void)readLightFile();
}

Lights::~Lights() {
  {
    std::lock_guard guard(lock_);
    closing_ = true;
  }
  changed_.notify_all();
  std::lock_guard guard(tasksLock_);
  redTasks_.clear();  // each jthread is told to stop and joined
}

void Lights::ClearHoldLight() {
  {
    std::lock_guard guard(lock_);
    hold_.store(false);
  }
  changed_.notify_all();
}

bool Lights::takeHold() {
  {
    std::lock_guard guard(lock_);
    if (closing_) return false;
    hold_.store(true);
    ++runningCycles_;
  }
  changed_.notify_all();
  return true;
}

void Lights::SetLight(double brightness) {
  const int code = brightnessCode(brightness);
  {
    // A cycle still in its last pass ends with an "off" run; the steady brightness has to come
    // after it or the strip stays dark once the signal is over.
    std::unique_lock lk(lock_);
    changed_.wait(lk, [this] { return runningCycles_ == 0 || hold_.load() || closing_; });
  }
  if (hold_.load()) {
    spdlog::debug("Light Got Hold when set light: {} ", code);
    return;
  }
  const auto r = common::runProgram(options_.tool, {"-b", fmt::format("{:#x}", code)},
                                    common::Capture::None, options_.toolTimeLimit);
  if (!r.absent && !r.ok()) spdlog::debug("Error: {}", r.error());
}

void Lights::RestoreLight() {
  if (hold_.load()) {
    spdlog::debug("Light Got Hold when restore light.");
    return;
  }
  if (!readLightFile()) (void)SaveLight();
  SetLight(brightness_.load());
}

common::Status Lights::readLightFile() {
  std::FILE* f = std::fopen(options_.configFile.c_str(), "re");
  if (!f) return common::FileFail("open", options_.configFile, errno);
  char buf[kMaxLightFile];
  const std::size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  if (auto value = parseLightFile({buf, n})) brightness_.store(*value);
  return {};
}

common::Status Lights::SaveLight() {
  const std::string text = lightFileText(brightness_.load());
  std::lock_guard guard(saveLock_);
  // Written whole: a power cut during a network loss or a match entry must not leave an empty file
  // and a dark strip behind.
  auto written = common::writeFileAtomically(options_.configFile, text);
  if (written) return written;
  const std::string& err = written.error().message;
  if (err.starts_with("open ")) {
    if (options_.fatal) options_.fatal(err, 1);
  } else {
    spdlog::error("{}", err);
  }
  return written;
}

void Lights::FlashLight() {
  const auto r =
      common::runProgram(options_.tool, {"-t", "1", "-b", "0x7f", "-c", "0", "255", "255"},
                         common::Capture::None, options_.toolTimeLimit);
  if (!r.absent && !r.ok()) spdlog::debug("Error: {}", r.error());
}

void Lights::RedCycleLight() {
  if (!common::FileExists(options_.tool)) return;
  std::lock_guard guard(tasksLock_);
  if (!takeHold()) return;
  // Cycles that have ended are joined here, so that repeated faults do not pile up threads.
  redTasks_.remove_if([](const CycleTask& t) { return t.done.load(); });
  CycleTask& task = redTasks_.emplace_back();
  task.thread = std::jthread([this, &task](std::stop_token stop) {
    cycle({"0", "255", "0"}, true, stop);
    task.done.store(true);
  });
}

void Lights::YellowCycleLight(std::stop_token stop) {
  if (!common::FileExists(options_.tool)) return;
  if (!takeHold()) return;
  {
    std::lock_guard guard(lock_);
    ++yellowCycles_;
  }
  cycle({"255", "255", "0"}, false, stop);
  std::lock_guard guard(lock_);
  --yellowCycles_;
}

void Lights::EndRedCycleLight() {
  bool redWasRunning = false;
  {
    std::lock_guard guard(tasksLock_);
    for (auto& task : redTasks_) {
      if (!task.done.load()) redWasRunning = true;
      task.thread.request_stop();
    }
  }
  if (!redWasRunning) return;
  bool yellow = false;
  {
    std::lock_guard guard(lock_);
    yellow = yellowCycles_ > 0;
    if (!yellow) hold_.store(false);
  }
  changed_.notify_all();
  if (!yellow) RestoreLight();
}

void Lights::pause(std::stop_token stop) {
  std::unique_lock lk(lock_);
  changed_.wait_for(lk, stop, options_.blink, [this] { return !hold_.load() || closing_; });
}

void Lights::cycle(Colour on, bool reportFailures, std::stop_token stop) {
  auto stopped = [&] {
    std::lock_guard guard(lock_);
    return closing_ || stop.stop_requested();
  };
  // The flag is looked at once per pass: a pass that has begun ends with its "off" run.
  while (hold_.load() && !stopped()) {
    auto r = common::runProgram(options_.tool, {"-b", "0x7f", "-c", on.g, on.r, on.b},
                                common::Capture::None, options_.toolTimeLimit);
    if (reportFailures && !r.absent && !r.ok()) {
      fmt::print(stderr, "Failed to execute light cmd: {}\n", r.error());
    }
    pause(stop);
    r = common::runProgram(options_.tool, {"-b", "0x0", "-c", "0", "0", "0"}, common::Capture::None,
                           options_.toolTimeLimit);
    if (reportFailures && !r.absent && !r.ok()) {
      fmt::print(stderr, "Failed to execute light cmd 2: {}\n", r.error());
    }
    pause(stop);
  }
  {
    std::lock_guard guard(lock_);
    --runningCycles_;
  }
  changed_.notify_all();
}

}  // namespace brevakt::device
