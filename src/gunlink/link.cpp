#include "gunlink/link.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace brevakt::gunlink {
namespace {
std::atomic<Link*> installed{nullptr};
}

Link::Link(Options o) : options(o), results(o.results), shots(o.shotCapacity), guns(mode, o.guns) {}

void Install(Link& link) {
  installed.store(&link);
}

Link& Installed() {
  Link* link = installed.load();
  if (!link) {
    std::fputs("gun link used before gunlink::Install\n", stderr);
    std::abort();
  }
  return *link;
}

}  // namespace brevakt::gunlink
