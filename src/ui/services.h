#pragma once

#include <filesystem>

#include "detect/calibration.h"
#include "detect/vision.h"
#include "device/lights.h"
#include "device/network.h"
#include "gunlink/link.h"
#include "i18n/i18n.h"
#include "shottings/values.h"
#include "ui/preferences.h"

namespace brevakt::ui {

// The core objects the operator's screens and dialogs show and change, owned by the process and
// handed to the window when it is built. Every screen takes what it needs from here; nothing in
// the interface reaches a core object any other way.
struct Services {
  i18n::Catalog& texts;
  Preferences& prefs;
  shottings::Values& shared;  // centre text, gun mode, request flags, shot records
  gunlink::Link& link;        // running mode and target identity
  device::Lights& lights;
  device::Network& network;
  detect::Calibration& calibration;
  // The camera loop's state for the header, the capture and centre detection for a calibration.
  // Absent where the screens run without a camera side (tests, the screenshot tool).
  detect::Vision* vision = nullptr;
  // The program's working directory, where the verification pictures' names start from.
  std::filesystem::path workDir = ".";

  // The text of a message ID in the selected language.
  QString tr(std::string_view id) const {
    return QString::fromStdString(texts.MustLocalizeWithId(id));
  }
};

}  // namespace brevakt::ui
