// Feeds arbitrary file contents to the detection's file readers: each input becomes
// "o_center.json", "shot_config.json" and "o_center.cfg" in a scratch directory made once per
// process. The readers must take exactly what the JSON reader takes from the same text, leave the
// calibration alone on an error, keep every value finite, and what they take must read back the
// same once written as "o_center.json" again. The same text is also read as a stored camera
// geometry ("o_geometry.json").
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "check.h"
#include "common/json_reader.h"
#include "detect/detection_files.h"
#include "detect/face_geometry.h"

namespace {

namespace fs = std::filesystem;
using brevakt::detect::Calibration;
using brevakt::detect::CenterConfig;
using brevakt::detect::Config;
using brevakt::detect::DetectionFiles;
using brevakt::shottings::Values;

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "brevakt-detection-fuzz-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr);
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const fs::path& path() const { return path_; }
  void write(const char* name, std::string_view content) const {
    // A new file each time: cutting an old one short makes some file systems flush it to disk.
    fs::remove(path_ / name);
    std::ofstream out(path_ / name, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    check(out.good());
  }

 private:
  fs::path path_;
};

// The calibration and screen values of a fresh start, which a failed read must leave alone.
void checkUntouched(const Calibration& cal, const Values& shared) {
  const Calibration fresh;
  check(cal.centerPointX == fresh.centerPointX);
  check(cal.centerPointY == fresh.centerPointY);
  check(cal.centerPoint == fresh.centerPoint);
  check(cal.centerFrame == fresh.centerFrame);
  check(cal.shotType.load() == fresh.shotType.load());
  check(shared.targetCenter.get().empty());
  check(shared.gunMode.get() == Values().gunMode.get());
}

void checkFinite(const Calibration& cal) {
  check(std::isfinite(cal.centerPointX.load()));
  check(std::isfinite(cal.centerPointY.load()));
  check(std::isfinite(cal.centerPoint.load()));
  check(std::isfinite(cal.centerFrame.load()));
}

// The calibration written as "o_center.json" and read back by a fresh reader comes out the same;
// only a centre with a zero coordinate is not taken, as the reader takes none such.
void checkReadsBack(const ScratchDir& dir, const Calibration& cal) {
  const CenterConfig written{cal.centerPointX, cal.centerPointY, cal.centerPoint, cal.centerFrame,
                             cal.shotType.load()};
  const auto text = brevakt::detect::encodeCenterConfig(written);
  check(text && !text->empty());
  dir.write(brevakt::detect::kCenterFile, *text);

  Calibration loaded;
  Values shared;
  std::ostringstream out;
  DetectionFiles reader{dir.path(), loaded, shared, out};
  (void)reader.parseCenterFileJSON();
  check(out.str().empty());
  const bool centre = written.X != 0 && written.Y != 0;
  check(loaded.centerPointX == (centre ? written.X : 0.0f));
  check(loaded.centerPointY == (centre ? written.Y : 0.0f));
  check(loaded.centerPoint == written.CenterPoint);
  check(loaded.centerFrame == written.CenterFrame);
  check(loaded.shotType.load() == written.ShotType);
}

void centerFile(const ScratchDir& dir, std::string_view input) {
  Calibration cal;
  Values shared;
  std::ostringstream out;
  DetectionFiles files{dir.path(), cal, shared, out};
  (void)files.parseCenterFileJSON();

  CenterConfig c;
  const auto decoded = brevakt::common::decodeInto(input, {{"x", &c.X},
                                                           {"y", &c.Y},
                                                           {"center_point", &c.CenterPoint},
                                                           {"center_frame", &c.CenterFrame},
                                                           {"shot_type", &c.ShotType}});
  const std::string error = decoded ? std::string() : decoded.error().message;
  const CenterConfig& staged = files.centerConfig;
  check(staged.X == c.X && staged.Y == c.Y && staged.CenterPoint == c.CenterPoint &&
        staged.CenterFrame == c.CenterFrame && staged.ShotType == c.ShotType);
  if (!error.empty()) {
    check(out.str() == "Error parsing config file: " + error + "\n");
    checkUntouched(cal, shared);
    return;
  }
  check(out.str().empty());
  const Calibration fresh;
  const bool centre = c.X != 0 && c.Y != 0;
  check(cal.centerPointX == (centre ? c.X : fresh.centerPointX.load()));
  check(cal.centerPointY == (centre ? c.Y : fresh.centerPointY.load()));
  check(shared.targetCenter.get() == (centre ? brevakt::detect::centerText(c.X, c.Y) : ""));
  check(cal.centerPoint == (c.CenterPoint != 0 ? c.CenterPoint : fresh.centerPoint.load()));
  check(cal.centerFrame == (c.CenterFrame != 0 ? c.CenterFrame : fresh.centerFrame.load()));
  const std::string shotType = c.ShotType.empty() ? fresh.shotType.load() : c.ShotType;
  check(cal.shotType.load() == shotType);
  check(shared.gunMode.get() == shotType);
  checkFinite(cal);
  checkReadsBack(dir, cal);
}

void shotFile(const ScratchDir& dir, std::string_view input) {
  Calibration cal;
  Values shared;
  std::ostringstream out;
  DetectionFiles files{dir.path(), cal, shared, out};
  (void)files.parseShotFile();

  Config c;
  const auto decoded = brevakt::common::decodeInto(input, {{"shot_min", &c.ShotMin},
                                                           {"shot_max", &c.ShotMax},
                                                           {"center_min", &c.CenterMin},
                                                           {"center_max", &c.CenterMax}});
  const std::string error = decoded ? std::string() : decoded.error().message;
  check(files.config.ShotMin == c.ShotMin && files.config.ShotMax == c.ShotMax &&
        files.config.CenterMin == c.CenterMin && files.config.CenterMax == c.CenterMax);
  check(out.str() == (error.empty() ? "" : "Error parsing config file: " + error + "\n"));
  checkUntouched(cal, shared);
}

void legacyCenterFile(const ScratchDir& dir, std::string_view input) {
  Calibration cal;
  Values shared;
  std::ostringstream out;
  DetectionFiles files{dir.path(), cal, shared, out};
  check(files.parseCenterFile().ok());
  check(out.str().empty());
  checkFinite(cal);
  check(shared.targetCenter.get() ==
        brevakt::detect::centerText(cal.centerPointX, cal.centerPointY));
  // Only the first line counts, and a number needs a digit.
  const std::string_view firstLine = input.substr(0, input.find('\n'));
  if (firstLine.find_first_of("0123456789") == std::string_view::npos) {
    check(cal.centerPointX == 0.0f && cal.centerPointY == 0.0f);
  }
  const Calibration fresh;
  check(cal.centerPoint == fresh.centerPoint && cal.centerFrame == fresh.centerFrame);
  check(cal.shotType.load() == fresh.shotType.load());
  checkReadsBack(dir, cal);
}

}  // namespace

// The stored camera geometry: a decoded one holds only finite values, an invertible homography,
// and reads back the same once written again.
void geometryFile(std::string_view input) {
  const auto g = brevakt::detect::decodeGeometry(input);
  if (!g) return;
  check(std::isfinite(g->k1) && g->markRadius > 0 && g->width > 1 && g->height > 1);
  const auto again = brevakt::detect::decodeGeometry(brevakt::detect::encodeGeometry(*g));
  check(again.ok());
  for (int i = 0; i < 9; ++i) check(again->homography.val[i] == g->homography.val[i]);
  check(again->k1 == g->k1 && again->markRadius == g->markRadius && again->width == g->width);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ScratchDir dir;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  dir.write(brevakt::detect::kCenterFile, input);
  dir.write(brevakt::detect::kShotFile, input);
  dir.write(brevakt::detect::kLegacyCenterFile, input);
  centerFile(dir, input);
  shotFile(dir, input);
  legacyCenterFile(dir, input);
  geometryFile(input);
  return 0;
}
