#include "gunlink/mode.h"

#include "gunlink/link.h"

namespace mode {

MODE Get() {
  return gunlink::Installed().mode.Get();
}
void SetMode(MODE m) {
  gunlink::Installed().mode.SetMode(m);
}

}  // namespace mode
