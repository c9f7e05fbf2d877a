/*
 * Checks the measurement of a face's plane, tilt and lens bend against rendered scenes whose true
 * values are known. A scene is rendered to grey, measured from a deliberately shifted mark circle,
 * and the result is judged by mapping image points back onto the face. One route relies on the
 * face's own ring lines; the other takes the plane from a picture of a checkerboard and the mark
 * from the bare face, so both pictures must share one camera view. The last tests hold the
 * printable sheet to the grid the detector expects and the stored text to exact values.
 */
#include "detect/face_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <opencv2/imgproc.hpp>
#include <regex>

#include "synth/target_render.h"

namespace brevakt::detect {
namespace {

cv::Mat greyOf(const synth::Scene& scene) {
  cv::Mat grey;
  cv::cvtColor(synth::render(scene), grey, cv::COLOR_BGR2GRAY);
  return grey;
}

// One rendered view: angle becomes the scene's cameraAngle in degrees and lens its lensShrink. The
// centre is given in scene coordinates, before tilt and lens move it in the picture.
struct Case {
  const char* shotType;
  double angle;
  double lens;
  float centerX, centerY;
};

// The mark is handed over as the circle transform would find it: near, not exact.
GeometryMeasurement measure(const synth::Scene& s) {
  // The centre has to go through seenAt first, because tilt and lens shift it in the picture. The
  // start is then 1.5 px right and 1 px up, about 1.8 px off, with a radius 2 px short, so a
  // measurement that merely echoed its input would miss the 0.2 px limits below.
  const cv::Point2d seen = synth::seenAt(s, {s.centerX, s.centerY});
  return measureGeometry(greyOf(s),
                         {static_cast<float>(seen.x + 1.5), static_cast<float>(seen.y - 1)},
                         s.markRadius - 2, s.shotType);
}

TEST(FaceGeometryTest, RecoversAngleCentreAndLensFromSyntheticFaces) {
  // Tilt and lens are varied separately first and combined in the last row, so the failing rows
  // show which of the two is recovered badly.
  const Case cases[] = {
      {"Rifle", 0, 0, 640, 400},       {"Pistol", 0, 0, 639.5, 399.5},
      {"Rifle", 2, 0, 639.5, 399.5},   {"Rifle", 5, 0, 639.5, 399.5},
      {"Pistol", 10, 0, 639.5, 399.5}, {"Rifle", 15, 0, 639.5, 399.5},
      {"Pistol", 20, 0, 639.5, 399.5}, {"Rifle", 0, 0.01, 650, 390},
      {"Pistol", 0, 0.01, 630, 410},   {"Rifle", 12, 0.01, 639.5, 399.5},
  };
  for (const Case& c : cases) {
    synth::Scene s;
    s.shotType = c.shotType;
    s.centerX = c.centerX;
    s.centerY = c.centerY;
    s.markRadius = 121.3f;
    s.cameraAngle = c.angle;
    s.lensShrink = c.lens;
    s.noiseSigma = 3;
    s.blurSigma = 1;
    s.seed = 11;
    const auto m = measure(s);
    // Set before the first assertion, so that a refused measurement still prints its reason and
    // the values reached so far.
    SCOPED_TRACE(::testing::Message()
                 << c.shotType << " " << c.angle << " deg, lens " << c.lens << ": " << m.reason
                 << " residual " << m.measured.residual << " rings " << m.measured.rings
                 << " angle " << m.measured.angle << " truth " << synth::viewAngle(s));
    // Stops the test here on a refusal, since the next line dereferences the optional.
    ASSERT_TRUE(m.geometry);
    const FaceGeometry& g = *m.geometry;
    const cv::Point2d truth = synth::seenAt(s, {s.centerX, s.centerY});
    EXPECT_LT(cv::norm(g.centre() - truth), 0.2);
    EXPECT_NEAR(g.angle, synth::viewAngle(s), 0.5);
    EXPECT_NEAR(g.markRadius, s.markRadius, 0.2);
    EXPECT_LT(g.residual, kMaxGeometryResidual);
    // Face points come back where they lie, across the whole scoring area.
    for (const double r : {40.0, 120.0, 200.0}) {
      for (int k = 0; k < 8; ++k) {
        // Eight directions, 45 degrees apart. With r 40 and k 2 the point lies 40 px below the
        // centre, as y grows downwards; a tilt error shows in some directions and not in others,
        // so one direction would not do.
        const double a = k * CV_PI / 4;
        const cv::Point2d face(s.centerX + r * std::cos(a), s.centerY + r * std::sin(a));
        const cv::Point2d back = g.toFace(synth::seenAt(s, face));
        // toFace answers relative to the mark's centre, so the length of the result is the
        // distance from the centre. Only that length is compared: a face plane turned about its
        // centre passes, and the direction k is printed just to locate a failure.
        EXPECT_NEAR(std::hypot(back.x, back.y), r, 0.25) << "at r " << r << ", " << k;
      }
    }
  }
}

TEST(FaceGeometryTest, APlainFaceIsRefused) {
  synth::Scene s;
  s.ringLine = s.face;  // no ring lines printed
  // The lines inside the mark have to vanish as well, otherwise they would still offer rings to
  // measure.
  s.markRingLine = s.mark;
  s.cameraAngle = 8;
  s.noiseSigma = 3;
  const auto m = measure(s);
  EXPECT_FALSE(m.geometry);
  // The reason must name the missing rings, so a refusal for some other cause does not pass as
  // this one.
  EXPECT_NE(m.reason.find("ring"), std::string::npos) << m.reason;
}

// A face without ring lines, and the printed pattern held against it: the pattern gives the face's
// plane and the lens, the bare face the mark on that plane.
TEST(FaceGeometryTest, ThePrintedPatternMeasuresAPlainFace) {
  const struct { double angle, lens, turn; } cases[] = {{0, 0, 0}, {10, 0.01, 3}, {15, 0, -2}};
  for (const auto& c : cases) {
    synth::Scene face;
    face.ringLine = face.face;
    face.markRingLine = face.mark;
    face.centerX = 639.5;
    face.centerY = 399.5;
    face.markRadius = 121.3f;
    face.cameraAngle = c.angle;
    face.lensShrink = c.lens;
    face.noiseSigma = 2;
    face.blurSigma = 0.8;
    // Copied after the view is set, so centre, tilt and lens are the same in both pictures. The
    // plane read from the pattern holds for the face only because of that; a view setting changed
    // on one scene alone would break the comparison.
    synth::Scene pattern = face;
    pattern.patternSquare = 50;
    pattern.patternTurn = c.turn;
    pattern.seed = 12;
    const cv::Mat faceGrey = greyOf(face);
    EXPECT_FALSE(measure(face).geometry);  // too plain to measure on its own

    const std::vector<cv::Point2f> corners = findPattern(greyOf(pattern));
    // The whole grid is needed before going on: a partial or empty list would make the geometry
    // below fail for a reason that has nothing to do with the fit.
    ASSERT_EQ(corners.size(), 54u) << c.angle;
    const cv::Point2d seen = synth::seenAt(face, {face.centerX, face.centerY});
    const auto m = geometryFromPattern(
        corners, faceGrey, {static_cast<float>(seen.x + 1.5), static_cast<float>(seen.y - 1)},
        face.markRadius - 2);
    SCOPED_TRACE(::testing::Message() << c.angle << " deg, lens " << c.lens << ": " << m.reason
                                      << " residual " << m.measured.residual << " angle "
                                      << m.measured.angle << " k1 " << m.measured.k1);
    ASSERT_TRUE(m.geometry);
    const FaceGeometry& g = *m.geometry;
    EXPECT_EQ(g.patternCorners, 54);
    EXPECT_LT(cv::norm(g.centre() - seen), 0.2);
    EXPECT_NEAR(g.angle, synth::viewAngle(face), 0.5);
    EXPECT_NEAR(g.markRadius, face.markRadius, 0.2);
    EXPECT_LT(g.residual, kMaxPatternResidual);
    for (const double r : {40.0, 120.0, 200.0}) {
      for (int k = 0; k < 8; ++k) {
        const double a = k * CV_PI / 4;
        const cv::Point2d p(face.centerX + r * std::cos(a), face.centerY + r * std::sin(a));
        // The points are projected with the face's scene but mapped back through a plane and lens
        // found on the pattern, so this is where a mismatch between the two pictures would show.
        const cv::Point2d back = g.toFace(synth::seenAt(face, p));
        EXPECT_NEAR(std::hypot(back.x, back.y), r, 0.25) << "at r " << r << ", " << k;
      }
    }
  }

  // No pattern in view, or only part of it: refused, saying so.
  synth::Scene off;
  off.patternSquare = 50;
  off.centerX = 1100;  // the sheet runs off the frame's right edge
  EXPECT_TRUE(findPattern(greyOf(off)).empty());
  // An empty corner list is what findPattern returns when it finds nothing, so it must be refused
  // with a reason and not fitted.
  const auto refused = geometryFromPattern({}, greyOf(synth::Scene{}), {640, 400}, 120);
  EXPECT_FALSE(refused.geometry);
  EXPECT_NE(refused.reason.find("printed pattern"), std::string::npos) << refused.reason;
}

// The sheet in the repository is the pattern looked for: its squares, drawn at 2 px per mm and
// blurred a little, show the corners findPattern expects.
TEST(FaceGeometryTest, ThePrintableSheetIsThePatternLookedFor) {
  std::ifstream in(std::string(BREVAKT_SOURCE_DIR) + "/docs/calibration-pattern.svg");
  ASSERT_TRUE(in);
  // The extra parentheses around the first iterator keep the line from being parsed as a function
  // declaration.
  const std::string svg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // 594 by 420 px at 2 px per mm is a sheet of 297 by 210 mm, A4 laid on its side.
  cv::Mat sheet(420, 594, CV_8UC1, cv::Scalar(255));
  // Matches only 20 mm squares written with exactly this attribute order and spacing, so
  // reformatting the SVG makes the count below fail. The raw string needs its own delimiter
  // because the pattern itself contains a parenthesis followed by a quote.
  const std::regex square(R"re(<rect x="([0-9.]+)" y="([0-9.]+)" width="20" height="20"/>)re");
  int squares = 0;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), square); it != std::sregex_iterator();
       ++it, ++squares) {
    // Millimetres to pixels: a square at x 33.5 mm starts at 67 px, and its 20 mm side becomes the
    // 40 px drawn below.
    const double x = std::stod((*it)[1]) * 2, y = std::stod((*it)[2]) * 2;
    cv::rectangle(sheet, cv::Rect(cvRound(x), cvRound(y), 40, 40), cv::Scalar(0), cv::FILLED);
  }
  // Inner corners lie between squares, so there is one more square than corners each way, and half
  // of them are black. A grid of 9 by 6 corners, for example, has 10 by 7 squares, 35 of them
  // black.
  EXPECT_EQ(squares, (kPatternCornersAcross + 1) * (kPatternCornersDown + 1) / 2);
  cv::GaussianBlur(sheet, sheet, cv::Size(), 1);
  EXPECT_EQ(findPattern(sheet).size(),
            static_cast<std::size_t>(kPatternCornersAcross * kPatternCornersDown));
}

TEST(FaceGeometryTest, StoredFormRoundTripsAndBadFilesAreRefused) {
  FaceGeometry g;
  g.homography = cv::Matx33d(0.98, 0.01, 640.2, -0.003, 1.0, 399.7, 1e-4, -2e-6, 1);
  g.k1 = -0.04;
  g.distortionRadius = 640;
  g.markRadius = 121.7;
  g.residual = 0.21;
  g.edgePoints = 350;
  g.ringPoints = 1900;
  g.rings = 6;
  g.patternCorners = 54;
  g.angle = 9.7;
  g.width = 1280;
  g.height = 800;
  const auto back = decodeGeometry(encodeGeometry(g));
  ASSERT_TRUE(back) << back.error().message;
  // Compared exactly, not within a tolerance: the text has to carry enough digits to restore the
  // same double.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(back->homography.val[i], g.homography.val[i]);
  EXPECT_EQ(back->k1, g.k1);
  EXPECT_EQ(back->markRadius, g.markRadius);
  EXPECT_EQ(back->angle, g.angle);
  EXPECT_EQ(back->width, 1280);
  EXPECT_EQ(back->ringPoints, 1900);
  EXPECT_EQ(back->patternCorners, 54);
  EXPECT_EQ(back->centre(), g.centre());

  const std::string good = encodeGeometry(g);
  // Nothing at all, text cut in half, JSON of the wrong kind, an object lacking most fields, then
  // two well-formed texts with a single flaw.
  for (const std::string& bad : {std::string(), good.substr(0, good.size() / 2),
                                 std::string("[1, 2]"), std::string(R"({"width": 1280})"),
                                 [&] {
                                   std::string s = good;
                                   // Renaming the key leaves valid JSON that lacks only k1, so the
                                   // decoder must notice one absent field. If the encoder stopped
                                   // writing k1, find would return npos and replace would throw.
                                   s.replace(s.find("\"k1\""), 4, "\"k9\"");
                                   return s;
                                 }(),
                                 [&] {
                                   FaceGeometry z = g;
                                   // Every field is present here, but an all-zero matrix cannot be
                                   // inverted, so the decoder has to judge the values too.
                                   z.homography = cv::Matx33d::zeros();
                                   return encodeGeometry(z);
                                 }()}) {
    EXPECT_FALSE(decodeGeometry(bad)) << bad;
  }
}

}  // namespace
}  // namespace brevakt::detect
