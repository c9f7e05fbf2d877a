/*
 * Runs centre detection, camera geometry calibration and the hit search on rendered target
 * pictures and compares the results with the positions the scene was drawn at. A scene is passed
 * as a grey picture, or written as PNG and opened as a capture; CenterDetection then updates the
 * Calibration and the shared values, and the tests read these along with the files and the log. A
 * fixture object lives for one test, so steps inside a test build on each other: several precise
 * tests first calibrate on a face and then check that a second input leaves that state alone.
 */
#include "detect/center.h"

#include <gtest/gtest.h>

#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>

#include "detect/camera_loop.h"
#include "fixtures/log_capture.h"
#include "fixtures/temp_dir.h"
#include "synth/target_render.h"

namespace brevakt::detect {
namespace {

cv::Mat greyOf(const cv::Mat& bgr) {
  cv::Mat grey;
  cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
  return grey;
}

// Declaration order matters here: files and detection are built from the members above them and
// refer to the same calibration and shared values, so a value set through cal is what detection
// works with. Detection also holds a pointer to writer and is destroyed before it, because members
// go in reverse order.
class CenterDetectionTest : public ::testing::Test {
 protected:
  // No shot file is read in this fixture, so the limits are set directly.
  CenterDetectionTest() { files.config = kDefaultConfig; }

  fixtures::TempDir dir;
  Calibration cal;
  shottings::Values shared;
  std::ostringstream out;
  DetectionFiles files{dir.path(), cal, shared, out};
  ImageWriter writer;
  CenterDetection detection{cal, files, shared, &writer, {dir.path(), dir / "save"}};
};

// The circle transform finds centres on a half-pixel grid and slightly small radii: a disc of
// radius 122 reads as about 120.7, so the ring geometry is checked to within 3 %.
TEST_F(CenterDetectionTest, FindsTheAimingMarkAndDerivesRifleAndPistolRings) {
  // The fixture forms the path of this directory but does not create it.
  std::filesystem::create_directory(dir / "save");
  synth::Scene scene;
  scene.centerX = 660;  // 20 px right of the middle of 1280
  const cv::Mat grey = greyOf(synth::render(scene));

  // The detected radius of about 120.7 gives 120.7 / 61 = 1.979 for a rifle, inside the 0.06
  // allowed around 2.0. The frame is compared exactly, since it is ten times the value already
  // stored and not a second measurement.
  const CenterFound rifle = detection.detectCenter(grey);
  EXPECT_NEAR(rifle.x, 660, 3);
  EXPECT_NEAR(rifle.y, 400, 3);
  EXPECT_NEAR(cal.centerPoint.load(), 2.0f, 0.06f);
  EXPECT_EQ(cal.centerFrame.load(), 10.0f * cal.centerPoint.load());
  EXPECT_EQ(rifle.frame, cal.centerFrame.load());

  // The type is read again on the next call, so the same picture now gives 120.7 / 59.5 = 2.029
  // against the ideal 2.050, and the factor for the frame changes from 10 to 16.
  cal.shotType.store("Pistol");
  detection.detectCenter(grey);
  EXPECT_NEAR(cal.centerPoint.load(), 122.0f / 59.5f, 0.06f);
  EXPECT_EQ(cal.centerFrame.load(), 16.0f * cal.centerPoint.load());

  // Detection hands its pictures to the writer, so the files are looked for after the flush.
  writer.flush();
  for (const auto& f : {dir / "white.jpg", dir / "inverted_0.jpg", dir / "save" / "outcenter.png",
                        dir / "save" / "out-center0101.png"}) {
    EXPECT_TRUE(std::filesystem::exists(f)) << f;
  }
  // An unreadable picture comes back from imread as an empty matrix, so the size check also fails
  // on a damaged file.
  const cv::Mat white = cv::imread((dir / "white.jpg").string(), cv::IMREAD_GRAYSCALE);
  EXPECT_EQ(white.size(), cv::Size(400, 400));
}

// Exact comparison is meant: the expected values are float expressions in the same order as the
// calculation. Computing in double, or multiplying before dividing, could round differently in the
// last bit. For a pistol, 122 / 59.5 is about 2.050 and the frame about 32.8.
TEST_F(CenterDetectionTest, GeometryIsSinglePrecisionDivisionThenMultiplication) {
  const RingGeometry r = ringGeometry(122.0f, "Rifle");
  EXPECT_EQ(r.centerPoint, 2.0f);
  EXPECT_EQ(r.centerFrame, 20.0f);
  const RingGeometry p = ringGeometry(122.0f, "Pistol");
  EXPECT_EQ(p.centerPoint, 122.0f / 59.5f);
  EXPECT_EQ(p.centerFrame, 16.0f * (122.0f / 59.5f));
  EXPECT_EQ(ringGeometry(122.0f, "rifle").centerPoint, p.centerPoint);  // only "Rifle" is rifle
}

TEST_F(CenterDetectionTest, NoMarkMovesTheCentreToTheCornerAndKeepsTheFile) {
  // 3 and 30 differ from the starting values 1.4 and 14, so a reset to the defaults would be
  // noticed as well as a new measurement.
  cal.centerPoint = 3;
  cal.centerFrame = 30;
  const cv::Mat blank(800, 1280, CV_8UC3, cv::Scalar(110, 110, 110));
  const std::string path = (dir / "blank.png").string();
  cv::imwrite(path, blank);
  SharedCapture capture;
  capture.reset(openImageFile(path, 0));
  // True does not mean a centre was found: the call also returns it when the mark is missing, and
  // the outcome shows in the calibration and the shared text.
  EXPECT_TRUE(detection.createCenterFile(capture, 0));
  EXPECT_EQ(cal.centerPointX.load(), 0.0f);
  EXPECT_EQ(cal.centerPointY.load(), 0.0f);
  EXPECT_EQ(cal.centerFrame.load(), 30.0f);
  EXPECT_EQ(cal.centerPoint.load(), 3.0f);
  EXPECT_EQ(shared.targetCenter.get(), "NaN, NaN");
  EXPECT_FALSE(std::filesystem::exists(dir / kCenterFile));
}

TEST_F(CenterDetectionTest, CalibrationFromTheCaptureIsStored) {
  synth::Scene scene;
  scene.centerX = 700;
  scene.centerY = 380;
  const std::string path = (dir / "face.png").string();
  cv::imwrite(path, synth::render(scene));
  SharedCapture capture;
  capture.reset(openImageFile(path, 0));
  EXPECT_TRUE(detection.createCenterFile(capture, 0));
  EXPECT_NEAR(cal.centerPointX.load(), 700, 3);
  EXPECT_NEAR(cal.centerPointY.load(), 380, 3);
  // The centre is known to within 3 px here, so the expected text is formed from the stored values
  // rather than written out.
  EXPECT_EQ(shared.targetCenter.get(), centerText(cal.centerPointX, cal.centerPointY));
  EXPECT_EQ(shared.gunMode.get(), "Rifle");
  EXPECT_TRUE(std::filesystem::exists(dir / kCenterFile));

  // A capture that was not given a source yields no frame. Unlike a frame without a mark, which
  // moves the centre to (0, 0), this keeps the centre found before.
  SharedCapture closed;
  EXPECT_TRUE(detection.createCenterFile(closed, 0));  // no frame: nothing changes
  EXPECT_NEAR(cal.centerPointX.load(), 700, 3);
}

// The search works on a 400 x 400 square, which a 300 x 300 frame cannot hold. The result is then
// the corner, with the frame value already in the calibration.
TEST_F(CenterDetectionTest, FrameSmallerThanTheSquareIsNoCentre) {
  const cv::Mat small(300, 300, CV_8UC1, cv::Scalar(110));
  const CenterFound found = detection.detectCenter(small);
  EXPECT_EQ(found.x, 0.0f);
  EXPECT_EQ(found.frame, cal.centerFrame.load());
}

// Precise calibration of a face seen through a turned camera: the geometry is measured and stored
// beside o_center.json, whose centre is the picture of the face centre.
class PreciseCalibrationTest : public CenterDetectionTest {
 protected:
  PreciseCalibrationTest() {
    std::filesystem::create_directory(dir / "save");
    detection.setPrecise(true);
    turned.cameraAngle = 10;
    turned.noiseSigma = 2;
    turned.blurSigma = 0.8;
  }

  // Renders the scene to face.png, replacing the one from an earlier call, and calibrates on a
  // newly opened capture. The return value is dropped because it does not tell a refused geometry
  // from an accepted one; callers check the log, the calibration and the files.
  void calibrateOn(const synth::Scene& scene) {
    const std::string path = (dir / "face.png").string();
    cv::imwrite(path, synth::render(scene));
    SharedCapture capture;
    capture.reset(openImageFile(path, 0));
    (void)detection.createCenterFile(capture, 0);
  }

  synth::Scene turned;
  fixtures::LogCapture log;
};

TEST_F(PreciseCalibrationTest, MeasuresAndStoresTheGeometryAndKeepsItAgainstAPlainFace) {
  calibrateOn(turned);
  // The dot pins the whole degrees: 10.0 or 10.3 passes, 9.9 does not.
  ASSERT_TRUE(log.has("Camera geometry: seen 10.")) << ::testing::PrintToString(log.lines());
  const auto stored = decodeGeometry(fixtures::readFile(dir / kGeometryFile));
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(stored->width, 1280);
  // A turned camera shifts the picture of the face centre, so the expected point is the scene's
  // centre projected through the same view. The tolerance is 0.2 px, against 3 px for the plain
  // detection.
  const cv::Point2d seen = synth::seenAt(turned, {turned.centerX, turned.centerY});
  EXPECT_NEAR(cal.centerPointX.load(), seen.x, 0.2);
  EXPECT_NEAR(cal.centerPointY.load(), seen.y, 0.2);
  EXPECT_NEAR(cal.centerFrame.load(), 20, 0.05);  // the mark's 122 px on the face
  EXPECT_EQ(shared.targetCenter.get(), centerText(cal.centerPointX, cal.centerPointY));
  // Kept to compare by pointer later: the refusal must leave this very object in force, not an
  // equal copy.
  const auto inForce = cal.geometry.get();
  ASSERT_TRUE(inForce);
  EXPECT_TRUE(detection.lastGeometryReport().trusted);
  const std::string file = fixtures::readFile(dir / kGeometryFile);
  const std::string centre = fixtures::readFile(dir / kCenterFile);

  // A face without ring lines, moved: nothing to measure the view on. The geometry, the centre
  // and both files stay as they were.
  synth::Scene plain;
  // Lines in the colour of their background disappear, while the mark itself stays visible. The
  // new position makes a wrongly accepted centre show up in the checks below.
  plain.ringLine = plain.face;
  plain.markRingLine = plain.mark;
  plain.centerX = 700;
  calibrateOn(plain);
  EXPECT_TRUE(log.has("WARN Camera geometry not trusted (too few ring points"))
      << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(log.has("the previous geometry stays in force"));
  EXPECT_EQ(cal.geometry.get(), inForce);
  EXPECT_NEAR(cal.centerPointX.load(), seen.x, 0.2);
  EXPECT_EQ(fixtures::readFile(dir / kGeometryFile), file);
  EXPECT_EQ(fixtures::readFile(dir / kCenterFile), centre);
  const GeometryReport report = detection.lastGeometryReport();
  EXPECT_TRUE(report.measured && !report.trusted && report.kept);
}

TEST_F(PreciseCalibrationTest, AShotDuringTheCalibrationRefusesTheGeometry) {
  // The frames come one after the other: the face, then the face with a new hit.
  std::filesystem::create_directory(dir / "frames");
  synth::Scene shot = turned;
  // This hit is the one difference between the two frames, so it alone causes the refusal.
  shot.hits = {{600, 300, 9}};
  cv::imwrite((dir / "frames" / "a.png").string(), synth::render(turned));
  cv::imwrite((dir / "frames" / "b.png").string(), synth::render(shot));
  SharedCapture capture;
  capture.reset(openImageDirectory(dir / "frames", 0));
  (void)detection.createCenterFile(capture, 0);
  EXPECT_TRUE(log.has("a shot came during the calibration"))
      << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(log.has("scoring stays straight-on"));
  // Nothing was in force before, so the refusal leaves no geometry at all, whereas a refusal after
  // a good calibration keeps the earlier one.
  EXPECT_FALSE(cal.geometry.get());
  EXPECT_FALSE(std::filesystem::exists(dir / kGeometryFile));
}

// Loads the stored text and three spoiled variants of it through loadGeometry. The calibrated
// centre stays untouched during the loop, because a geometry is also refused when its centre
// differs from the calibration's.
TEST_F(PreciseCalibrationTest, StoredGeometryIsReadBackOrIgnoredWithOneLine) {
  calibrateOn(turned);
  const auto measured = cal.geometry.get();
  ASSERT_TRUE(measured);
  const std::string good = fixtures::readFile(dir / kGeometryFile);

  struct Case {
    const char* name;
    std::string file;
    double width, height;
    const char* line;  // empty: read back
  } cases[] = {
      {"as stored", good, 1280, 800, ""},
      {"another camera size", good, 1280, 720,
       "measured on 1280 x 800 frames, the camera gives 1280 x 720"},
      {"corrupt", good.substr(0, good.size() / 3), 1280, 800, "ignored: not a JSON object"},
      {"no homography", "{\"width\": 1280}", 1280, 800, "ignored: \"height\" missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so that a geometry found afterwards can come from this load alone. The stream below
    // has its own block, which closes and flushes the file before loadGeometry opens it.
    cal.geometry.set(nullptr);
    { std::ofstream(dir / kGeometryFile) << c.file; }
    fixtures::LogCapture lines;
    detection.loadGeometry(c.width, c.height);
    if (*c.line == 0) {
      ASSERT_TRUE(cal.geometry.get());
      // Encoding the loaded geometry must give the identical text, so reading and writing lose no
      // digits.
      EXPECT_EQ(encodeGeometry(*cal.geometry.get()), good);
      continue;
    }
    EXPECT_FALSE(cal.geometry.get());
    EXPECT_EQ(lines.count("WARN Camera geometry o_geometry.json ignored"), 1)
        << ::testing::PrintToString(lines.lines());
    EXPECT_TRUE(lines.has(c.line)) << ::testing::PrintToString(lines.lines());
    EXPECT_TRUE(lines.has("scoring stays straight-on"));
  }

  // A calibration without precise scoring moves the centre: the stored view no longer belongs.
  std::ofstream(dir / kGeometryFile) << good;
  // The file holds the good text again and the frame size matches, which leaves the 5 px shift as
  // the reason for the refusal.
  cal.centerPointX = cal.centerPointX + 5;
  fixtures::LogCapture lines;
  detection.loadGeometry(1280, 800);
  EXPECT_FALSE(cal.geometry.get());
  EXPECT_TRUE(lines.has("is not the calibration's")) << ::testing::PrintToString(lines.lines());
}

// A face with too few ring lines: the calibration on it finds the mark but refuses the view; the
// printed pattern held against it then measures the view, and a pattern that is missing, moves or
// comes without a calibration on the face first is refused with one line, the view kept.
TEST_F(PreciseCalibrationTest, ThePrintedPatternMeasuresAFaceTooPlainForItsRings) {
  synth::Scene plain = turned;
  plain.ringLine = plain.face;
  plain.markRingLine = plain.mark;
  plain.lensShrink = 0.01;
  synth::Scene pattern = plain;
  pattern.patternSquare = 50;
  pattern.seed = 5;
  // Old frames are removed first, so a shorter list cannot pick up leftovers. The numbered names
  // sort as text in the order of the list for up to ten frames. The call returns true for refused
  // patterns too, so the reason has to be read from the log.
  const auto calibrateWithPatternOn = [&](const std::vector<synth::Scene>& frames) {
    std::filesystem::remove_all(dir / "frames");
    std::filesystem::create_directory(dir / "frames");
    for (std::size_t i = 0; i < frames.size(); ++i) {
      cv::imwrite((dir / "frames" / (std::to_string(i) + ".png")).string(),
                  synth::render(frames[i]));
    }
    SharedCapture capture;
    capture.reset(openImageDirectory(dir / "frames", 0));
    EXPECT_TRUE(detection.calibrateWithPattern(capture, 0));
  };

  calibrateWithPatternOn({pattern, pattern});
  EXPECT_TRUE(log.has("calibrate on the bare face first")) << ::testing::PrintToString(log.lines());
  EXPECT_FALSE(cal.geometry.get());

  // The geometry is refused on this face, yet the calibration is what allows the pattern run after
  // it; the same two pattern frames were turned away above.
  calibrateOn(plain);
  EXPECT_TRUE(log.has("Camera geometry not trusted (too few ring points"));
  EXPECT_FALSE(cal.geometry.get());
  calibrateWithPatternOn({pattern, pattern});
  ASSERT_TRUE(log.has("Camera geometry: seen 10.")) << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(log.has("the printed pattern (54 corners)"));
  const auto inForce = cal.geometry.get();
  ASSERT_TRUE(inForce);
  EXPECT_TRUE(detection.lastGeometryReport().trusted);
  const cv::Point2d seen = synth::seenAt(plain, {plain.centerX, plain.centerY});
  EXPECT_NEAR(cal.centerPointX.load(), seen.x, 0.2);
  EXPECT_NEAR(cal.centerPointY.load(), seen.y, 0.2);
  EXPECT_NEAR(cal.centerFrame.load(), 20, 0.05);
  const std::string file = fixtures::readFile(dir / kGeometryFile);
  const auto stored = decodeGeometry(file);
  ASSERT_TRUE(stored) << stored.error().message;
  // 9 x 6 inner corners make 54.
  EXPECT_EQ(stored->patternCorners, 54);

  synth::Scene moved = pattern;
  moved.patternTurn = 1;
  const struct {
    std::vector<synth::Scene> frames;
    const char* reason;
  } refused[] = {
      {{plain, plain}, "printed pattern (9 x 6 inner corners) not found"},
      {{pattern, moved}, "the pattern moved or a shot came"},
  };
  for (const auto& r : refused) {
    // A fresh capture per case, so the count of one warning is not disturbed by refusals logged
    // earlier in the test.
    fixtures::LogCapture lines;
    calibrateWithPatternOn(r.frames);
    EXPECT_EQ(lines.count("WARN Camera geometry not trusted"), 1)
        << ::testing::PrintToString(lines.lines());
    EXPECT_TRUE(lines.has(r.reason)) << ::testing::PrintToString(lines.lines());
    EXPECT_TRUE(lines.has("the previous geometry stays in force"));
    EXPECT_EQ(cal.geometry.get(), inForce);
    EXPECT_EQ(fixtures::readFile(dir / kGeometryFile), file);
    EXPECT_TRUE(detection.lastGeometryReport().kept);
  }
}

// Distances from (640, 400) are about 328, 63 and 394 px in the order of the list, so the middle
// entry wins and neither the first nor the last spot would pass. The mark is left out so that the
// hits are the dark spots to find.
TEST(HitSearch, NearestSpotToTheCentreWins) {
  synth::Scene scene;
  scene.markRadius = 0;
  scene.hits = {{900, 600, 15}, {700, 380, 15}, {300, 200, 15}};
  cv::Mat frame = synth::render(scene), mask;
  cv::Mat grey;
  hitMask(frame, grey, mask);
  const auto hit = checkResult(mask, 5, 110, 640, 400);
  ASSERT_TRUE(hit);
  EXPECT_NEAR(hit->x, 700, 2);
  EXPECT_NEAR(hit->y, 380, 2);

  // With the centre lost (0, 0) every spot is far away: still the nearest one, never (0, 0).
  const auto far = checkResult(mask, 5, 110, -2000, -2000);
  ASSERT_TRUE(far);
  EXPECT_NEAR(far->x, 300, 2);

  // A mask without spots gives no result, which the caller can tell apart from a hit at (0, 0).
  cv::Mat empty(800, 1280, CV_8UC1, cv::Scalar(0));
  EXPECT_FALSE(checkResult(empty, 5, 110, 640, 400));
}

}  // namespace
}  // namespace brevakt::detect
