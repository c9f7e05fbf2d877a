#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>

#include "common/result.h"
#include "detect/calibration.h"
#include "shottings/values.h"

// The detection's files in the working directory: "o_center.json" (calibration), "shot_config.json"
// (radius limits of the circle searches) and the older "o_center.cfg" (centre only), which is
// converted once. Messages go to standard output, one line each. Called from the camera loop at its
// start and, for saveCenterFileJSON, from a calibration.
namespace brevakt::detect {

inline constexpr const char* kCenterFile = "o_center.json";
inline constexpr const char* kShotFile = "shot_config.json";
inline constexpr const char* kLegacyCenterFile = "o_center.cfg";
inline constexpr const char* kUnreadableSuffix = ".unreadable";

// Radius limits of the circle searches, pixels.
struct Config {
  std::int64_t ShotMin = 0;
  std::int64_t ShotMax = 0;
  std::int64_t CenterMin = 0;
  std::int64_t CenterMax = 0;
};

inline constexpr Config kDefaultConfig{5, 110, 80, 200};

// Staging copy of the calibration values as the file holds them.
struct CenterConfig {
  float X = 0;
  float Y = 0;
  float CenterPoint = 0;
  float CenterFrame = 0;
  std::string ShotType;
};

// "641.50,402.25": the centre as the advanced screen shows it.
std::string centerText(float x, float y);

std::string encodeConfig(const Config& c);
// Fails when a value cannot be written as JSON: NaN or an infinity.
common::Result<std::string> encodeCenterConfig(const CenterConfig& c);

class DetectionFiles {
 public:
  DetectionFiles(std::filesystem::path dir, Calibration& calibration, shottings::Values& shared,
                 std::ostream& out);

  // Reads the centre from "o_center.cfg". Fails when the file cannot be opened (the caller stops
  // the program: the operator's calibration would be lost).
  common::Status parseCenterFile();
  // Writes the calibration values. Fails when "o_center.json" could not be written (the old file
  // is then left as it was); the failure is printed as well.
  common::Status saveCenterFileJSON();
  // Takes the calibration from "o_center.json". Fails when the file cannot be opened or parsed or
  // holds no centre: scoring against the centre (0, 0) would give every shot 500.
  common::Status parseCenterFileJSON();
  // Writes the default radius limits. Fails when "shot_config.json" could not be written; the
  // failure is printed as well.
  common::Status createShotFile();
  // Takes the radius limits; fails when the file cannot be opened or parsed (the keys that could
  // be read are taken all the same).
  common::Status parseShotFile();
  // Moves the unreadable file name out of the way, to name + ".unreadable" (replacing an older
  // one), so that it is made again as at a first start and stays there for a look; logs why.
  void setAside(const char* name, const std::string& reason);

  // When "o_center.cfg" exists it is read and written as "o_center.json"; it is removed only once
  // that write succeeded, so a failed conversion is tried again at the next start. Fails with the
  // error of parseCenterFile.
  common::Status convertLegacyCenterFile();

  bool centerFileExists() const;
  bool shotFileExists() const;

  Config config;
  CenterConfig centerConfig;

 private:
  std::filesystem::path path(const char* name) const { return dir_ / name; }
  void showCenter(float x, float y);

  std::filesystem::path dir_;
  Calibration& calibration_;
  shottings::Values& shared_;
  std::ostream& out_;
};

}  // namespace brevakt::detect
