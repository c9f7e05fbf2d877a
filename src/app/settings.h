#pragma once

#include <QApplication>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

// Settings that the environment changes for one run: waits that tests and demonstrations shorten,
// and the place of the device's outside programs, which a test points at stand-ins.
namespace brevakt::app {

// The seconds (a decimal number from 0 to 86400) in the environment variable name, or fallback
// when it is unset, empty or holds anything else.
std::chrono::milliseconds secondsFromEnvironment(const char* name,
                                                 std::chrono::milliseconds fallback);

// The directory of the device's outside programs (strip, network script, match button, monitor):
// BREVAKT_DEVICE_PROGRAMS when set and not empty, else "/usr/bin".
std::filesystem::path deviceProgramDirectory();

// The application together with the argument list as the program received it. The application
// takes its own options (-platform, -style, ...) out of argv; a copy started by a restart must
// get them all the same, so the list is taken first (members are made in this order).
struct Application {
  Application(int& argc, char** argv) : args(argv, argv + argc), app(argc, argv) {}

  const std::vector<std::string> args;
  QApplication app;
};

}  // namespace brevakt::app
