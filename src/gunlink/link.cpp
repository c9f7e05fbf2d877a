#include "gunlink/link.h"

namespace brevakt::gunlink {

Link::Link(Options o) : options(o), results(o.results), shots(o.shotCapacity), guns(mode, o.guns) {}

}  // namespace brevakt::gunlink
