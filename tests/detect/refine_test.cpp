#include "detect/refine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>

#include "detect/camera_loop.h"
#include "detect/center.h"
#include "detect/scoring.h"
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

struct MarkCase {
  float cx, cy, radius;
  double noise;
  int blur;
  float startDx, startDy, startDr;  // how far off the circle transform's answer is
};

class RefineMarkTest : public ::testing::TestWithParam<MarkCase> {};

// Started from a circle up to 2.5 px and 3 px off, the fit lands within a fifth of a pixel.
TEST_P(RefineMarkTest, RecoversTheSubPixelCentreAndRadius) {
  const MarkCase c = GetParam();
  synth::Scene scene;
  scene.centerX = c.cx;
  scene.centerY = c.cy;
  scene.markRadius = c.radius;
  scene.noiseSigma = c.noise;
  scene.blur = c.blur;
  const MarkRefinement r = refineMark(greyOf(synth::render(scene)),
                                      {{c.cx + c.startDx, c.cy + c.startDy}, c.radius + c.startDr});
  ASSERT_TRUE(r.circle) << r.reason;
  EXPECT_NEAR(r.circle->centre.x, c.cx, 0.2);
  EXPECT_NEAR(r.circle->centre.y, c.cy, 0.2);
  EXPECT_NEAR(r.circle->radius, c.radius, 0.2);
  EXPECT_LT(r.residual, 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Faces, RefineMarkTest,
    ::testing::Values(MarkCase{640.0f, 400.0f, 122.0f, 0, 0, 0, 0, 0},
                      MarkCase{652.37f, 391.81f, 115.4f, 0, 0, 1.5f, -1.2f, -2},
                      MarkCase{628.73f, 417.29f, 129.6f, 4, 3, -2.0f, 1.5f, -3},
                      MarkCase{641.5f, 402.25f, 111.1f, 6, 5, 0.5f, 0.5f, 2},
                      MarkCase{660.1f, 385.9f, 124.9f, 2, 5, 0, -2.5f, -1}));

// A face printed with a ring line across the mark's rim, half of it on the face: the line is
// concentric, so the centre stays exact, and the radius reads between the mark's edge and the
// outside of the line (about a pixel beyond it), the ring's radius as a face is measured. Without
// that line the fitted radius is the mark's own.
TEST(RefineMarkRimLineTest, RingLineOnTheRimLeavesTheCentreAndBoundsTheRadius) {
  for (const int blur : {0, 3, 5}) {
    for (const bool rimLine : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "blur " << blur << ", rim line " << rimLine);
      synth::Scene scene;
      scene.centerX = 641.37f;
      scene.centerY = 398.81f;
      scene.markRadius = 122;  // rifle: ring line 6 lies on the rim (6 x 20 + 2)
      scene.blur = blur;
      scene.rimLine = rimLine;
      const MarkRefinement r = refineMark(greyOf(synth::render(scene)), {{641.5f, 399}, 121});
      ASSERT_TRUE(r.circle) << r.reason;
      EXPECT_NEAR(r.circle->centre.x, 641.37f, 0.02);
      EXPECT_NEAR(r.circle->centre.y, 398.81f, 0.02);
      if (rimLine) {
        EXPECT_GT(r.circle->radius, 122.0f);
        EXPECT_LT(r.circle->radius, 123.0f);
      } else {
        EXPECT_NEAR(r.circle->radius, 122.0f, 0.03);
      }
    }
  }
}

struct SpotCase {
  float x, y, radius;
  double noise;
  int blur;
  double tolerance = 0.1;  // px
};

class RefineSpotTest : public ::testing::TestWithParam<SpotCase> {};

// The refined centre lies within a tenth of a pixel of the true one, on the face, on the mark and
// where the spot meets the mark's rim or a ring line (the default face: mark radius 122 at 640,
// 400, rifle lines at 2 + 20 j), starting from a found centre a pixel off. Clean frames pin it
// closer. A spot across the rim is the case a bright-pixel centroid misses by about 0.2 px: the
// spot's rim pixels are darker over the mark than over the face. Beside the rim, edge points taken
// against the level beyond the rim would be off by up to a pixel on the rays facing it.
TEST_P(RefineSpotTest, RecoversTheSubPixelHit) {
  const SpotCase c = GetParam();
  synth::Scene scene;
  scene.noiseSigma = c.noise;
  scene.blur = c.blur;
  scene.hits = {{c.x, c.y, c.radius}};
  cv::Mat grey, mask;
  hitMask(synth::render(scene), grey, mask);
  const SpotRefinement r = refineSpot(grey, mask, {c.x + 1.0f, c.y - 0.5f}, 110);
  ASSERT_TRUE(r.centre) << r.reason;
  EXPECT_NEAR(r.centre->x, c.x, c.tolerance);
  EXPECT_NEAR(r.centre->y, c.y, c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Spots, RefineSpotTest,
    ::testing::Values(SpotCase{700.3f, 350.8f, 18, 0, 0, 0.02},
                      SpotCase{640.45f, 400.15f, 18, 3, 3},  // on the mark
                      SpotCase{500.77f, 620.31f, 12, 6, 5}, SpotCase{733.6f, 402.2f, 18, 4, 3},
                      SpotCase{900.05f, 199.95f, 25, 2, 0},
                      SpotCase{760.5f, 402.3f, 18, 0, 5, 0.05},     // across the rim
                      SpotCase{759.8f, 402.7f, 18, 6, 5},           // across the rim, noisy
                      SpotCase{740.1f, 499.8f, 18, 0, 3, 0.05},     // 1.3 px outside the rim
                      SpotCase{566.8f, 326.8f, 18, 0, 0, 0.05},     // 0.5 px inside the rim
                      SpotCase{640.3f, 560.4f, 18, 0, 5, 0.05},     // edge on the line at 142
                      SpotCase{6.5f + 18 + 3, 300.2f, 18, 2, 3}));  // 3 px from the frame edge

// The circle transform found the mark; the fallbacks below leave its values in force.
class PreciseCentreTest : public ::testing::Test {
 protected:
  PreciseCentreTest() { files.config = kDefaultConfig; }
  CenterFound detect(const cv::Mat& grey, bool precise, std::string shotType = "Rifle") {
    cal.shotType.store(shotType);
    CenterDetection detection(cal, files, shared, nullptr, {});
    detection.setPrecise(precise);
    return detection.detectCenter(grey);
  }
  Calibration cal;
  shottings::Values shared;
  std::ostringstream out;
  DetectionFiles files{".", cal, shared, out};
};

TEST_F(PreciseCentreTest, PreciseCentreAndRingsComeFromTheRefinedMark) {
  synth::Scene scene;
  scene.centerX = 647.3f;
  scene.centerY = 396.6f;
  scene.markRadius = 121.3f;
  scene.noiseSigma = 3;
  scene.blur = 3;
  const cv::Mat grey = greyOf(synth::render(scene));
  for (const std::string type : {"Rifle", "Pistol"}) {
    SCOPED_TRACE(type);
    const CenterFound found = detect(grey, true, type);
    EXPECT_NEAR(found.x, 647.3f, 0.25f);
    EXPECT_NEAR(found.y, 396.6f, 0.25f);
    const RingGeometry truth = ringGeometry(121.3f, type);
    EXPECT_NEAR(cal.centerFrame.load(), truth.centerFrame, 0.002f * truth.centerFrame);
    // The same arithmetic as without refinement derives the rings from the radius.
    EXPECT_EQ(cal.centerFrame.load(), (type == "Rifle" ? 10.0f : 16.0f) * cal.centerPoint.load());
    EXPECT_EQ(found.frame, cal.centerFrame.load());
  }
}

TEST_F(PreciseCentreTest, OffIsTheDefaultAndKeepsTheCircleTransformValues) {
  synth::Scene scene;
  scene.centerX = 647.3f;
  scene.centerY = 396.6f;
  const cv::Mat grey = greyOf(synth::render(scene));
  CenterDetection fresh(cal, files, shared, nullptr, {});
  EXPECT_FALSE(fresh.precise());
  const CenterFound byDefault = fresh.detectCenter(grey);
  const float frameByDefault = cal.centerFrame;
  const CenterFound off = detect(grey, false);
  EXPECT_EQ(off.x, byDefault.x);
  EXPECT_EQ(off.y, byDefault.y);
  EXPECT_EQ(cal.centerFrame.load(), frameByDefault);
  // The circle transform's answer sits on its half-pixel grid, unlike the true centre.
  EXPECT_EQ(off.x * 2, std::round(off.x * 2));
  EXPECT_EQ(off.y * 2, std::round(off.y * 2));
}

TEST_F(PreciseCentreTest, MarkWithoutACleanEdgeFallsBackAndSaysSo) {
  // A hexagonal mark: the circle transform still finds a circle, but no circle fits its edge.
  cv::Mat grey(800, 1280, CV_8UC1, cv::Scalar(110));
  std::vector<cv::Point> hexagon;
  for (int i = 0; i < 6; ++i) {
    const double a = CV_PI / 3 * i;
    hexagon.emplace_back(cvRound(640 + 130 * std::cos(a)), cvRound(400 + 130 * std::sin(a)));
  }
  cv::fillConvexPoly(grey, hexagon, cv::Scalar(15), cv::LINE_AA);
  const CenterFound off = detect(grey, false);
  const float frameOff = cal.centerFrame;
  ASSERT_NE(off.x, 0) << "the circle transform must find the mark for this case";

  fixtures::LogCapture log;
  const CenterFound on = detect(grey, true);
  EXPECT_EQ(on.x, off.x);
  EXPECT_EQ(on.y, off.y);
  EXPECT_EQ(cal.centerFrame.load(), frameOff);
  EXPECT_TRUE(log.has("Precise centre not trusted")) << ::testing::PrintToString(log.lines());
}

// The calibration from the capture keeps, shows and stores the refined centre and the rings
// derived from the refined radius.
TEST(PreciseCalibrationTest, StoresTheRefinedCentreInMemoryTextAndFile) {
  fixtures::TempDir dir;
  synth::Scene scene;
  scene.centerX = 703.4f;
  scene.centerY = 377.8f;
  scene.markRadius = 118.6f;
  scene.noiseSigma = 2;
  scene.blur = 3;
  const std::string path = (dir / "face.png").string();
  cv::imwrite(path, synth::render(scene));

  Calibration cal;
  shottings::Values shared;
  std::ostringstream out;
  DetectionFiles files{dir.path(), cal, shared, out};
  files.config = kDefaultConfig;
  CenterDetection detection(cal, files, shared, nullptr, {dir.path(), dir.path()});
  detection.setPrecise(true);
  SharedCapture capture;
  capture.reset(openImageFile(path, 0));
  EXPECT_TRUE(detection.createCenterFile(capture, 0));

  EXPECT_NEAR(cal.centerPointX.load(), 703.4f, 0.25f);
  EXPECT_NEAR(cal.centerPointY.load(), 377.8f, 0.25f);
  const float truthFrame = ringGeometry(118.6f, "Rifle").centerFrame;
  EXPECT_NEAR(cal.centerFrame.load(), truthFrame, 0.002f * truthFrame);
  EXPECT_EQ(shared.targetCenter.get(), centerText(cal.centerPointX, cal.centerPointY));

  Calibration stored;
  shottings::Values storedShared;
  DetectionFiles reader{dir.path(), stored, storedShared, out};
  (void)reader.parseCenterFileJSON();
  EXPECT_EQ(stored.centerPointX.load(), cal.centerPointX.load());
  EXPECT_EQ(stored.centerPointY.load(), cal.centerPointY.load());
  EXPECT_EQ(stored.centerFrame.load(), cal.centerFrame.load());
  EXPECT_EQ(stored.centerPoint.load(), cal.centerPoint.load());
}

struct FallbackCase {
  const char* name;
  std::vector<synth::Hit> hits;
  const char* reason;  // part of the logged reason
};

class SpotFallbackTest : public ::testing::TestWithParam<FallbackCase> {};

// Whatever the circle transform found on such a frame is scored as found, and the log says why.
TEST_P(SpotFallbackTest, UntrustedSpotKeepsTheFoundCentreAndSaysSo) {
  const FallbackCase c = GetParam();
  synth::Scene scene;
  scene.hits = c.hits;
  cv::Mat grey, mask;
  hitMask(synth::render(scene), grey, mask);
  const auto found = checkResult(mask, 5, 110, 640, 400);
  ASSERT_TRUE(found);
  const SpotRefinement r = refineSpot(grey, mask, *found, 110);
  EXPECT_FALSE(r.centre);
  EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;

  fixtures::LogCapture log;
  const auto scored = scoredHit(found, grey, mask, 5, 110, 640, 400, true);
  ASSERT_TRUE(scored);
  EXPECT_EQ(scored->x, found->x);
  EXPECT_EQ(scored->y, found->y);
  EXPECT_TRUE(log.has("Precise hit not trusted")) << ::testing::PrintToString(log.lines());
}

INSTANTIATE_TEST_SUITE_P(
    Frames, SpotFallbackTest,
    ::testing::Values(
        FallbackCase{"left_edge", {{6.0f, 400.0f, 18}}, "frame edge"},
        FallbackCase{"bottom_edge", {{640.0f, 790.0f, 18}}, "frame edge"},
        FallbackCase{"two_touching", {{700.0f, 400.0f, 18}, {735.0f, 400.0f, 18}}, "spots touch"},
        FallbackCase{
            "two_touching_diagonal", {{700.0f, 300.0f, 15}, {720.0f, 320.0f, 15}}, "spots touch"}),
    [](const auto& info) { return std::string(info.param.name); });

// Off, the hit that is scored is exactly the circle centre, so scores are the standard ones even
// where the refinement would move the hit.
TEST(PreciseOffTest, ScoresTheFoundCircleCentreUnchanged) {
  Calibration cal;
  cal.centerPointX = 640;
  cal.centerPointY = 400;
  cal.centerPoint = 2;
  cal.centerFrame = 20;
  for (const synth::Hit h : {synth::Hit{655.3f, 400.7f, 18}, synth::Hit{500.77f, 620.31f, 12},
                             synth::Hit{6.0f, 400.0f, 18}}) {
    synth::Scene scene;
    scene.hits = {h};
    cv::Mat grey, mask;
    hitMask(synth::render(scene), grey, mask);
    const auto found = checkResult(mask, 5, 110, 640, 400);
    ASSERT_TRUE(found);
    const auto scored = scoredHit(found, grey, mask, 5, 110, 640, 400, false);
    ASSERT_TRUE(scored);
    EXPECT_EQ(scored->x, found->x);
    EXPECT_EQ(scored->y, found->y);
    EXPECT_EQ(distanceToSocre(checkDistance(scored->x, scored->y, 640, 400), cal),
              distanceToSocre(checkDistance(found->x, found->y, 640, 400), cal));
  }
  // Nor does it look for a spot the circle search did not find.
  synth::Scene scene;
  scene.hits = {{700.3f, 350.8f, 18}};
  cv::Mat grey, mask;
  hitMask(synth::render(scene), grey, mask);
  EXPECT_FALSE(scoredHit(std::nullopt, grey, mask, 5, 110, 640, 400, false));
  EXPECT_TRUE(scoredHit(std::nullopt, grey, mask, 5, 110, 640, 400, true));
}

struct MissedCase {
  const char* name;
  const char* shotType;
  float cx, cy, markRadius;
  double blurSigma, noise, brightness;
  std::uint64_t seed;
  synth::Hit hit;
  std::vector<synth::Hit> specks;
  int litBorder;
};

class SpotTheCircleSearchMissesTest : public ::testing::TestWithParam<MissedCase> {};

// Frames of the accuracy runs on which the circle search finds no circle although the spot is
// plain to see: small spots, blurred, across the mark's rim, on the mark, at a ring line. Precise
// scoring takes the spot itself and refines it as any other hit.
TEST_P(SpotTheCircleSearchMissesTest, PreciseScoringFindsTheSpot) {
  const MissedCase c = GetParam();
  synth::Scene scene;
  scene.shotType = c.shotType;
  scene.centerX = c.cx;
  scene.centerY = c.cy;
  scene.markRadius = c.markRadius;
  scene.blurSigma = c.blurSigma;
  scene.noiseSigma = c.noise;
  scene.brightness = c.brightness;
  scene.seed = c.seed;
  scene.hits = {c.hit};
  scene.specks = c.specks;
  scene.litBorder = c.litBorder;
  cv::Mat grey, mask;
  hitMask(synth::render(scene), grey, mask);
  const auto found = checkResult(mask, 5, 110, c.cx, c.cy);
  ASSERT_FALSE(found) << "the circle search finds this spot: the frame shows nothing new";
  EXPECT_FALSE(scoredHit(found, grey, mask, 5, 110, c.cx, c.cy, false));
  const auto hit = scoredHit(found, grey, mask, 5, 110, c.cx, c.cy, true);
  ASSERT_TRUE(hit);
  EXPECT_NEAR(hit->x, c.hit.x, 0.15);
  EXPECT_NEAR(hit->y, c.hit.y, 0.15);
}

INSTANTIATE_TEST_SUITE_P(Frames, SpotTheCircleSearchMissesTest,
                         ::testing::Values(MissedCase{"at_a_ring_line",
                                                      "Pistol",
                                                      647.797607f,
                                                      386.863251f,
                                                      111.237877f,
                                                      1.0921568,
                                                      3.17532492,
                                                      1.05207636,
                                                      147294198,
                                                      {728.902832f, 130.532593f, 5.0985074f},
                                                      {{819.818848f, 184.395859f, 1.7579565f}},
                                                      9},
                                           MissedCase{"across_the_rim",
                                                      "Rifle",
                                                      668.238953f,
                                                      389.498596f,
                                                      121.90995f,
                                                      1.29806462,
                                                      5.6809144,
                                                      1.0261398,
                                                      2861771378,
                                                      {594.404663f, 291.26828f, 5.84867668f},
                                                      {},
                                                      0},
                                           MissedCase{"on_the_face",
                                                      "Pistol",
                                                      629.658813f,
                                                      408.830414f,
                                                      129.414978f,
                                                      0.238281772,
                                                      4.80996037,
                                                      0.932266024,
                                                      2337504664,
                                                      {912.479309f, 199.018005f, 5.5068078f},
                                                      {{482.859131f, 128.620865f, 1.54680324f},
                                                       {677.928589f, 401.892242f, 1.03189325f},
                                                       {353.300964f, 151.859146f, 1.75963628f}},
                                                      0},
                                           MissedCase{"on_the_mark",
                                                      "Rifle",
                                                      648.253967f,
                                                      388.36438f,
                                                      122.302376f,
                                                      0.262088768,
                                                      1.45366824,
                                                      1.09079857,
                                                      612248914,
                                                      {582.989136f, 295.51181f, 5.53510523f},
                                                      {},
                                                      0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct BlobCase {
  const char* name;
  synth::Scene scene;
  int minRadius, maxRadius;
  std::vector<cv::Point2f> spots;  // the blobs that can be hits, by their true centres
};

synth::Scene face(std::vector<synth::Hit> hits, std::vector<synth::Hit> specks = {},
                  int litBorder = 0, double noise = 0, double blurSigma = 0) {
  synth::Scene scene;
  scene.hits = std::move(hits);
  scene.specks = std::move(specks);
  scene.litBorder = litBorder;
  scene.noiseSigma = noise;
  scene.blurSigma = blurSigma;
  return scene;
}

class SpotBlobsTest : public ::testing::TestWithParam<BlobCase> {};

// Small spots count even where the threshold cuts them smaller than they are (blurred, on the
// mark); specks, the lit box beyond the face's edges, spots run together, spots cut by the frame
// and spots beyond the radius limits never do.
TEST_P(SpotBlobsTest, OnlyRoundSpotsWithinTheLimitsAreCandidates) {
  const BlobCase c = GetParam();
  cv::Mat grey, mask;
  hitMask(synth::render(c.scene), grey, mask);
  const std::vector<SpotBlob> blobs = spotBlobs(mask, c.minRadius, c.maxRadius);
  ASSERT_EQ(blobs.size(), c.spots.size());
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    const auto near = std::find_if(c.spots.begin(), c.spots.end(), [&](cv::Point2f p) {
      return std::hypot(p.x - blobs[i].centre.x, p.y - blobs[i].centre.y) < 1.0;
    });
    EXPECT_NE(near, c.spots.end()) << blobs[i].centre;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, SpotBlobsTest,
    ::testing::Values(
        BlobCase{"empty", face({}), 5, 110, {}},
        BlobCase{"small_spot_on_the_mark_blurred",
                 face({{612.4f, 420.7f, 5}}, {}, 0, 3, 1.5),
                 5,
                 110,
                 {{612.4f, 420.7f}}},
        BlobCase{"specks_and_lit_border",
                 face({}, {{300, 200, 1}, {900, 650, 1.5f}, {640, 400, 2}}, 30, 4, 1),
                 5,
                 110,
                 {}},
        BlobCase{"spots_with_specks_and_lit_border",
                 face({{700.3f, 350.8f, 6}, {560.2f, 480.9f, 18}}, {{300, 200, 2}}, 30, 4, 1),
                 5,
                 110,
                 {{700.3f, 350.8f}, {560.2f, 480.9f}}},
        BlobCase{"two_touching", face({{700, 400, 7}, {714, 400, 7}}), 5, 110, {}},
        BlobCase{"cut_by_the_frame", face({{4, 400, 7}}), 5, 110, {}},
        BlobCase{"beyond_the_largest", face({{640, 400, 30}}), 5, 20, {}},
        BlobCase{"below_the_smallest", face({{640, 400, 6}}), 12, 110, {}},
        BlobCase{
            "no_limits", face({{640, 400, 6}, {900, 300, 60}}), 0, 0, {{640, 400}, {900, 300}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Frames without a spot give no hit, whatever the circle search made of them.
TEST(PreciseHitTest, NoSpotNoHit) {
  for (const synth::Scene& scene :
       {face({}), face({}, {{300, 200, 1}, {900, 650, 1.5f}, {640, 400, 2}}, 0, 6, 1.5),
        face({}, {}, 40, 6, 1), face({}, {{10, 10, 2}}, 12, 2, 0.5)}) {
    cv::Mat grey, mask;
    hitMask(synth::render(scene), grey, mask);
    const auto found = checkResult(mask, 5, 110, 640, 400);
    EXPECT_FALSE(preciseHit(found, grey, mask, 5, 110, 640, 400));
    // A circle on no bright pixel is no hit either.
    EXPECT_FALSE(preciseHit(cv::Point2f(500, 300), grey, mask, 5, 110, 640, 400));
  }
  // Nor is one on the lit box beyond the face's edge; a spot elsewhere is the hit then.
  for (const bool withSpot : {false, true}) {
    cv::Mat grey, mask;
    hitMask(synth::render(face(
                withSpot ? std::vector<synth::Hit>{{700.3f, 350.8f, 6}} : std::vector<synth::Hit>{},
                {}, 40, 3, 1)),
            grey, mask);
    const auto hit = preciseHit(cv::Point2f(20, 400), grey, mask, 5, 110, 640, 400);
    ASSERT_EQ(hit.has_value(), withSpot);
    if (hit) {
      EXPECT_NEAR(hit->x, 700.3f, 0.1);
    }
  }
}

// A circle found on no bright pixel (or none at all) leaves the hit to the spots: the one nearest
// to the centre, refined.
TEST(PreciseHitTest, CircleOnNoSpotGivesWayToTheNearestSpot) {
  synth::Scene scene = face({{700.3f, 350.8f, 6}, {450.6f, 380.2f, 7}}, {}, 0, 2, 1);
  cv::Mat grey, mask;
  hitMask(synth::render(scene), grey, mask);
  for (const std::optional<cv::Point2f> found :
       {std::optional<cv::Point2f>{}, std::optional<cv::Point2f>{cv::Point2f(640, 400)}}) {
    float radius = 0;
    fixtures::LogCapture log;
    const auto hit = preciseHit(found, grey, mask, 5, 110, 660, 390, &radius);
    ASSERT_TRUE(hit);
    EXPECT_NEAR(hit->x, 700.3f, 0.1);
    EXPECT_NEAR(hit->y, 350.8f, 0.1);
    EXPECT_NEAR(radius, 6, 1.0);
    EXPECT_TRUE(log.has("Precise hit from a spot the circle search missed"));
  }
  const auto other = preciseHit(std::nullopt, grey, mask, 5, 110, 460, 385);
  ASSERT_TRUE(other);
  EXPECT_NEAR(other->x, 450.6f, 0.1);
  EXPECT_NEAR(other->y, 380.2f, 0.1);
}

// The renderer's spots cover each pixel by its exact share, so small spots keep the area and the
// centre of the stated disc: the ground truth of the accuracy figures rests on it.
TEST(RendererCoverageTest, SmallSpotsHaveTheStatedAreaAndCentre) {
  for (const synth::Hit h : {synth::Hit{300.5f, 200.5f, 5}, synth::Hit{301.27f, 198.81f, 5},
                             synth::Hit{299.9f, 201.43f, 6.3f}, synth::Hit{300.0f, 200.0f, 7},
                             synth::Hit{300.71f, 200.06f, 18}}) {
    SCOPED_TRACE(::testing::Message() << h.x << ", " << h.y << " r " << h.radius);
    synth::Scene scene;
    scene.face = scene.mark = scene.ringLine = scene.markRingLine = 0;
    scene.spot = 250;
    scene.hits = {h};
    cv::Mat grey = greyOf(synth::render(scene)), cover;
    grey.convertTo(cover, CV_64F, 1.0 / 250);
    const cv::Moments m = cv::moments(cover);
    // Each pixel's share is stored to the nearest 1/250.
    EXPECT_NEAR(m.m00, CV_PI * h.radius * h.radius, 0.004 * 2 * CV_PI * h.radius);
    EXPECT_NEAR(m.m10 / m.m00, h.x, 0.005);
    EXPECT_NEAR(m.m01 / m.m00, h.y, 0.005);
  }
}

struct FitCase {
  std::vector<cv::Point2f> points;
  bool fits;
  float cx, cy, r;
};

TEST(RefineFitCircleTest, ExactCirclesAndDegenerateInput) {
  const std::vector<FitCase> cases = {
      {{{10, 0}, {0, 10}, {-10, 0}, {0, -10}}, true, 0, 0, 10},
      {{{1012.5f, 500}, {1000, 512.5f}, {987.5f, 500}}, true, 1000, 500, 12.5f},
      {{{0, 0}, {1, 1}}, false, 0, 0, 0},
      {{{0, 0}, {1, 1}, {2, 2}, {3, 3}}, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const auto fit = fitCircle(c.points);
    ASSERT_EQ(fit.has_value(), c.fits);
    if (!fit) continue;
    EXPECT_NEAR(fit->centre.x, c.cx, 1e-3);
    EXPECT_NEAR(fit->centre.y, c.cy, 1e-3);
    EXPECT_NEAR(fit->radius, c.r, 1e-3);
  }
}

}  // namespace
}  // namespace brevakt::detect
