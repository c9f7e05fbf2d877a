/*
 * Forwards Get and SetMode to the mode of whatever Installed() returns.
 */
#include "gunlink/mode.h"

#include "gunlink/link.h"

namespace brevakt::gunlink {

MODE Get() {
  return gunlink::Installed().mode.Get();
}
void SetMode(MODE m) {
  gunlink::Installed().mode.SetMode(m);
}

}  // namespace brevakt::gunlink
