/*
 * Checks how DetectionFiles moves the shot limits and the calibrated centre between memory and
 * disk, including conversion of the older text format to JSON. Expected files are compared byte
 * for byte, and a second object with its own state reads them back where a round trip matters. The
 * failure tests give missing, damaged or unwritable files and check three things: what was printed
 * or returned, which values changed, and whether the old file survived. Config, Calibration and
 * shared values are filled by different calls, so a test looks at the ones its call touches.
 */
#include "detect/detection_files.h"

#include <gtest/gtest.h>

#include <sstream>

#include "fixtures/temp_dir.h"

namespace brevakt::detect {
namespace {

class DetectionFilesTest : public ::testing::Test {
 protected:
  fixtures::TempDir dir;
  Calibration cal;
  shottings::Values shared;
  std::ostringstream out;
  DetectionFiles files{dir.path(), cal, shared, out};
};

// Key order, two-space indent and the final newline are part of the expected format.
constexpr const char* kDefaultShotFile =
    "{\n  \"shot_min\": 5,\n  \"shot_max\": 110,\n  \"center_min\": 80,\n  \"center_max\": "
    "200\n}\n";

TEST_F(DetectionFilesTest, CreateShotFileWritesDefaultsByteForByte) {
  EXPECT_TRUE(files.createShotFile());
  EXPECT_EQ(dir.read(kShotFile), kDefaultShotFile);
  EXPECT_EQ(out.str(), "Default config.json created successfully.\n");
  // The text goes to a temporary name first; a leftover would mean the last step, putting it in
  // place, did not happen.
  EXPECT_FALSE(std::filesystem::exists(dir / "shot_config.json.tmp"));

  // A separate object starts without the defaults that createShotFile put in memory, so these
  // numbers must come from the file.
  DetectionFiles reader{dir.path(), cal, shared, out};
  (void)reader.parseShotFile();
  EXPECT_EQ(reader.config.ShotMin, 5);
  EXPECT_EQ(reader.config.ShotMax, 110);
  EXPECT_EQ(reader.config.CenterMin, 80);
  EXPECT_EQ(reader.config.CenterMax, 200);
}

TEST_F(DetectionFilesTest, CenterFileRoundTripsByteForByte) {
  cal.centerPointX = 641.5f;
  cal.centerPointY = 402.25f;
  cal.centerPoint = 1.4f;
  cal.centerFrame = 14.0f;
  cal.shotType.store("Pis<t>&l");
  ASSERT_TRUE(files.saveCenterFileJSON());
  const std::string written = dir.read(kCenterFile);
  EXPECT_EQ(written,
            "{\n  \"x\": 641.5,\n  \"y\": 402.25,\n  \"center_point\": 1.4,\n"
            "  \"center_frame\": 14,\n  \"shot_type\": \"Pis\\u003ct\\u003e\\u0026l\"\n}\n");
  EXPECT_EQ(shared.gunMode.get(), "Pis<t>&l");
  EXPECT_EQ(out.str(), "o_center.json created successfully.\n");

  // Fresh objects, so the values cannot be left over from the save.
  Calibration loaded;
  shottings::Values loadedShared;
  DetectionFiles reader{dir.path(), loaded, loadedShared, out};
  (void)reader.parseCenterFileJSON();
  EXPECT_EQ(loaded.centerPointX.load(), 641.5f);
  EXPECT_EQ(loaded.centerPointY.load(), 402.25f);
  EXPECT_EQ(loaded.shotType.load(), "Pis<t>&l");
  // The displayed text has two fixed decimals, 641.50, where the file holds 641.5.
  EXPECT_EQ(loadedShared.targetCenter.get(), "641.50,402.25");
  EXPECT_EQ(loadedShared.gunMode.get(), "Pis<t>&l");
  ASSERT_TRUE(reader.saveCenterFileJSON());
  EXPECT_EQ(dir.read(kCenterFile), written);
}

TEST_F(DetectionFilesTest, UnrepresentableCalibrationKeepsTheOldFile) {
  ASSERT_TRUE(files.saveCenterFileJSON());
  const std::string before = dir.read(kCenterFile);
  // JSON has no notation for NaN, so encoding fails before the existing file is touched.
  cal.centerPointX = std::numeric_limits<float>::quiet_NaN();
  // A successful save copies the shot type into gunMode. This marker shows that a failed one does
  // not.
  shared.gunMode.set("unchanged");
  EXPECT_FALSE(files.saveCenterFileJSON());
  EXPECT_NE(out.str().find("Error encoding center file object: unsupported value: nan"),
            std::string::npos);
  EXPECT_EQ(dir.read(kCenterFile), before);
  EXPECT_EQ(shared.gunMode.get(), "unchanged");
}

TEST_F(DetectionFilesTest, UnwritableDirectoryReportsAndKeepsValues) {
  // The directory is not created, so both writes fail; each reports its own message.
  DetectionFiles nowhere{dir / "missing", cal, shared, out};
  EXPECT_FALSE(nowhere.saveCenterFileJSON());
  EXPECT_FALSE(nowhere.createShotFile());
  EXPECT_NE(out.str().find("Error creating center config json: "), std::string::npos);
  EXPECT_NE(out.str().find("Error creating config file: "), std::string::npos);
  EXPECT_EQ(nowhere.config.ShotMax, 110);  // the defaults stay in memory
}

// One centre file and the state expected after reading it. A null content means no file is
// written, while an empty string makes an empty file: the first fails on opening, the second on
// parsing.
struct CenterCase {
  const char* name;
  const char* content;
  float x, y, point, frame;
  const char* shotType;
  const char* message;  // printed line start, or "" for none
};

// GoogleTest finds this by argument lookup and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const CenterCase& c, std::ostream* os) {
  *os << c.name;
}

class CenterFileCases : public ::testing::TestWithParam<CenterCase> {};

TEST_P(CenterFileCases, ReadsWhatTheFileHolds) {
  const CenterCase c = GetParam();
  fixtures::TempDir dir;
  Calibration cal;
  shottings::Values shared;
  std::ostringstream out;
  if (c.content) dir.write(kCenterFile, c.content);
  DetectionFiles files{dir.path(), cal, shared, out};
  // Only a file with a centre is fit to score with; the others are made again from the camera.
  EXPECT_EQ(files.parseCenterFileJSON().ok(), c.x != 0);
  // Exact comparison works because the inputs are either exact in binary, like 641.5, or parsed to
  // the same float as the literal.
  EXPECT_EQ(cal.centerPointX.load(), c.x);
  EXPECT_EQ(cal.centerPointY.load(), c.y);
  EXPECT_EQ(cal.centerPoint.load(), c.point);
  EXPECT_EQ(cal.centerFrame.load(), c.frame);
  EXPECT_EQ(cal.shotType.load(), c.shotType);
  // rfind with position 0 tests for a prefix, since the text after it depends on the system or the
  // parser. A case without a message must print nothing at all.
  if (*c.message) {
    EXPECT_EQ(out.str().rfind(c.message, 0), 0u) << out.str();
  } else {
    EXPECT_EQ(out.str(), "");
  }
}

// An x of zero, absent or null means no centre, and y is then dropped too: {"x": 0, "y": 300}
// leaves (0, 0). Frame and shot type do not depend on it, as capitalKey shows with 20 and Pistol,
// where the keys also match regardless of case. An empty shot type keeps Rifle. Text after the
// first JSON value is ignored. 1e40 exceeds the float range of about 3.4e38 and fails the whole
// read. The names become part of the test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Files, CenterFileCases,
    ::testing::Values(
        CenterCase{"missing", nullptr, 0, 0, 1.4f, 14, "Rifle",
                   "Error opening centerFileJson file: "},
        CenterCase{
            "full",
            R"({"x": 641.5, "y": 402.25, "center_point": 2, "center_frame": 15.5, "shot_type": "Pistol"})",
            641.5f, 402.25f, 2, 15.5f, "Pistol", ""},
        CenterCase{"xZero", R"({"x": 0, "y": 300})", 0, 0, 1.4f, 14, "Rifle", ""},
        CenterCase{"emptyShotType", R"({"shot_type": ""})", 0, 0, 1.4f, 14, "Rifle", ""},
        CenterCase{"capitalKey", R"({"SHOT_TYPE": "Pistol", "Center_Frame": 20})", 0, 0, 1.4f, 20,
                   "Pistol", ""},
        CenterCase{"firstValueOnly", "{\"x\": 1, \"y\": 2}\n{\"x\": 3, \"y\": 4} trailing", 1, 2,
                   1.4f, 14, "Rifle", ""},
        CenterCase{"truncated", R"({"x": 641.5, "y": 40)", 0, 0, 1.4f, 14, "Rifle",
                   "Error parsing config file: "},
        CenterCase{"empty", "", 0, 0, 1.4f, 14, "Rifle", "Error parsing config file: "},
        // A wrong type fails the read: no calibration value is taken, not even the good ones.
        CenterCase{"wrongType", R"({"x": "641", "y": 2, "center_frame": 20})", 0, 0, 1.4f, 14,
                   "Rifle", "Error parsing config file: "},
        CenterCase{"overflow", R"({"x": 1e40, "y": 2})", 0, 0, 1.4f, 14, "Rifle",
                   "Error parsing config file: "},
        CenterCase{"notAnObject", "[1, 2]", 0, 0, 1.4f, 14, "Rifle", "Error parsing config file: "},
        CenterCase{"nullValues", R"({"x": null, "y": 3, "shot_type": null})", 0, 0, 1.4f, 14,
                   "Rifle", ""}),
    [](const auto& info) { return info.param.name; });

// Differs from the centre file, where one wrong type discards everything: 5.5 is no integer, so
// shot_min stays 0 and the error is printed, but the three other limits are taken.
TEST(ShotFile, TypeErrorStillTakesTheOtherKeys) {
  fixtures::TempDir dir;
  Calibration cal;
  shottings::Values shared;
  std::ostringstream out;
  dir.write(kShotFile, R"({"shot_min": 5.5, "shot_max": 90, "center_min": 70, "center_max": 150})");
  DetectionFiles files{dir.path(), cal, shared, out};
  (void)files.parseShotFile();
  EXPECT_EQ(out.str().rfind("Error parsing config file: ", 0), 0u);
  EXPECT_EQ(files.config.ShotMin, 0);
  EXPECT_EQ(files.config.ShotMax, 90);
  EXPECT_EQ(files.config.CenterMin, 70);
  EXPECT_EQ(files.config.CenterMax, 150);
}

// Missing keys are not filled from the defaults: center_max ends as 0, not 200, and nothing is
// printed.
TEST(ShotFile, AbsentKeyStaysZero) {
  fixtures::TempDir dir;
  Calibration cal;
  shottings::Values shared;
  std::ostringstream out;
  dir.write(kShotFile, R"({"shot_min": 5, "shot_max": 110, "center_min": 80})");
  DetectionFiles files{dir.path(), cal, shared, out};
  (void)files.parseShotFile();
  EXPECT_EQ(files.config.CenterMax, 0);
  EXPECT_EQ(files.config.ShotMax, 110);
  EXPECT_EQ(out.str(), "");
}

// shot_min is complete before the text breaks off, yet 7 is not taken: broken syntax is found
// before any value is assigned.
TEST(ShotFile, CorruptFileTakesNothing) {
  fixtures::TempDir dir;
  Calibration cal;
  shottings::Values shared;
  std::ostringstream out;
  dir.write(kShotFile, R"({"shot_min": 7, "shot_max": )");
  DetectionFiles corrupt{dir.path(), cal, shared, out};
  (void)corrupt.parseShotFile();
  EXPECT_EQ(corrupt.config.ShotMin, 0);
  EXPECT_NE(out.str().find("Error parsing config file: "), std::string::npos);
}

// The first line supplies the centre and the second is ignored. The old format has just two
// numbers, so the other three keys take what the calibration holds, here its starting values.
TEST(LegacyCenterFile, IsConvertedAndRemoved) {
  fixtures::TempDir dir;
  Calibration cal;
  shottings::Values shared;
  std::ostringstream out;
  dir.write(kLegacyCenterFile, "641.5 402.25\n999 999\n");
  DetectionFiles files{dir.path(), cal, shared, out};
  (void)files.convertLegacyCenterFile();
  EXPECT_FALSE(std::filesystem::exists(dir / kLegacyCenterFile));
  EXPECT_EQ(dir.read(kCenterFile),
            "{\n  \"x\": 641.5,\n  \"y\": 402.25,\n  \"center_point\": 1.4,\n"
            "  \"center_frame\": 14,\n  \"shot_type\": \"Rifle\"\n}\n");
  EXPECT_EQ(shared.targetCenter.get(), "641.50,402.25");
}

// The numbers are taken one by one: 12.5 replaces 5, then abc fails and y keeps 6. The read still
// counts as successful and the shared text shows the mixed pair.
TEST(LegacyCenterFile, UnreadableNumbersKeepTheirValues) {
  fixtures::TempDir dir;
  Calibration cal;
  cal.centerPointX = 5;
  cal.centerPointY = 6;
  shottings::Values shared;
  std::ostringstream out;
  dir.write(kLegacyCenterFile, "12.5 abc\n");
  DetectionFiles files{dir.path(), cal, shared, out};
  EXPECT_TRUE(files.parseCenterFile());
  EXPECT_EQ(cal.centerPointX.load(), 12.5f);
  EXPECT_EQ(cal.centerPointY.load(), 6.0f);
  EXPECT_EQ(shared.targetCenter.get(), "12.50,6.00");
}

TEST(LegacyCenterFile, FailedConversionKeepsTheOldFile) {
  fixtures::TempDir dir;
  Calibration cal;
  shottings::Values shared;
  std::ostringstream out;
  dir.write(kLegacyCenterFile, "641.5 402.25\n");
  // A directory under the temporary name blocks the write. The old file may be removed only once
  // the new one exists, otherwise the centre would be lost.
  std::filesystem::create_directory(dir / "o_center.json.tmp");  // the write cannot happen
  DetectionFiles files{dir.path(), cal, shared, out};
  (void)files.convertLegacyCenterFile();
  EXPECT_TRUE(std::filesystem::exists(dir / kLegacyCenterFile));
  EXPECT_NE(out.str().find("Error creating center config json: "), std::string::npos);
}

TEST(LegacyCenterFile, UnopenableFileIsReportedToTheCaller) {
  fixtures::TempDir dir;
  Calibration cal;
  shottings::Values shared;
  std::ostringstream out;
  DetectionFiles files{dir.path(), cal, shared, out};
  // With no file present the reason comes back in the result, so the caller can tell this from
  // unreadable numbers, which return success.
  const auto read = files.parseCenterFile();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message.rfind("open o_center.cfg: ", 0), 0u);
}

}  // namespace
}  // namespace brevakt::detect
