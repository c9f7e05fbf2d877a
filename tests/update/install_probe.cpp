// Installs a prepared update package as a new version the way the updater does, and ends itself
// with SIGKILL just before a chosen file operation: the fault test's stand-in for a power cut or
// a kill in the middle of an update.
//
//   install_probe PACKAGE.tar.gz PROGRAM VERSIONS VERSION [N]
//       kill before the Nth file operation (none: never); prints "steps: <count>" after a whole
//       installation
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "update/apply.h"
#include "update/signature.h"
#include "update/test_support.h"

int main(int argc, char** argv) {
  using namespace brevakt::update;
  if (argc < 5) {
    std::fprintf(stderr, "usage: install_probe PACKAGE.tar.gz PROGRAM VERSIONS VERSION [N]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const long killAt = argc > 5 ? std::atol(argv[5]) : 0;
  long steps = 0;
  VersionStore store(argv[3]);
  Options o;
  o.TargetPath = argv[2];
  o.Checksum = checksumFor(bytes.str());
  o.TarFile = true;
  o.Version = argv[4];
  o.store = &store;
  o.errLog = {};
  o.step = [&](std::string_view, const std::filesystem::path&) {
    if (++steps == killAt) ::raise(SIGKILL);
    return 0;
  };
  update_test::StringBody body(bytes.str());
  const auto r = applyUpdate(body, o);
  if (!r.ok()) {
    std::fprintf(stderr, "error: %s\n", r.error().message.c_str());
    return 1;
  }
  std::printf("steps: %ld\n", steps);
  return 0;
}
