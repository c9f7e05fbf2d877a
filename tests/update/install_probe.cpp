// Installs a prepared update package into a program directory the way the updater does, and ends
// itself with SIGKILL just before a chosen file operation: the fault test's stand-in for a power
// cut or a kill in the middle of an update.
//
//   install_probe PACKAGE.tar.gz DIR [N]   kill before the Nth file operation (none: never);
//                                          prints "steps: <count>" after a whole installation
//   install_probe --recover DIR            what the next start does first
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "update/install.h"

int main(int argc, char** argv) {
  using namespace brevakt::update;
  if (argc == 3 && std::string(argv[1]) == "--recover") {
    const Recovery r = recoverInterruptedUpdate(argv[2]);
    std::printf("recovered: %s\n", r.error.empty() ? r.done.c_str() : r.error.c_str());
    return r.error.empty() ? 0 : 1;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: install_probe PACKAGE.tar.gz DIR [N] | --recover DIR\n");
    return 2;
  }
  const long killAt = argc > 3 ? std::atol(argv[3]) : 0;
  long steps = 0;
  const StepHook hook = [&](std::string_view, const std::filesystem::path&) {
    if (++steps == killAt) ::raise(SIGKILL);
    return 0;
  };
  const std::string err = extractTarGz(argv[1], argv[2], hook);
  if (!err.empty()) {
    std::fprintf(stderr, "error: %s\n", err.c_str());
    return 1;
  }
  std::printf("steps: %ld\n", steps);
  return 0;
}
