#include "detect/scoring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace brevakt::detect {
namespace {

struct Case {
  const char* shotType;
  float distance;
  float score;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.shotType << " " << c.distance;
}

// Names like Rifle_1_4 for a rifle shot 1.4 from the centre. Test names hold only letters, digits
// and underscores, so a blank in the shot type is spelt out: "Pistol " must not read as "Pistol".
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  for (const char ch : std::string_view(info.param.shotType)) {
    if (std::isalnum(static_cast<unsigned char>(ch))) {
      name += ch;
    } else {
      name += ch == ' ' ? "Space" : "_";
    }
  }
  if (name.empty()) name = "NoType";
  std::ostringstream distance;
  distance << info.param.distance;
  std::string d = distance.str();
  std::replace(d.begin(), d.end(), '.', '_');
  return name + "_" + d;
}

class ScoringTable : public ::testing::TestWithParam<Case> {};

// Scores are compared for exact single-precision equality: 10.8 is the float nearest 10.8, and
// 9.8 comes out of eight additions of 0.1f, as the rings have always scored.
TEST_P(ScoringTable, DistanceGivesExactScore) {
  const Case c = GetParam();
  Calibration cal;
  cal.shotType.store(c.shotType);
  EXPECT_EQ(distanceToSocre(c.distance, cal), c.score) << c.shotType << " at " << c.distance;
}

float tenthsPlus(int n, float ring) {
  float t = 0.0f;
  for (int i = 1; i < n; ++i) t += 0.1f;
  return t + ring;
}

INSTANTIATE_TEST_SUITE_P(
    DefaultGeometry, ScoringTable,
    ::testing::Values(Case{"Rifle", 0.0f, 10.9f}, Case{"Rifle", 1.4f, 10.9f},
                      Case{"Rifle", 1.5f, tenthsPlus(9, 10)},
                      Case{"Rifle", 2.8f, tenthsPlus(9, 10)}, Case{"Rifle", 15.3f, 10.0f},
                      Case{"Rifle", 15.4f, 10.0f}, Case{"Rifle", 15.5f, tenthsPlus(9, 9)},
                      Case{"Rifle", 20.0f, tenthsPlus(6, 9)}, Case{"Rifle", 29.4f, 9.0f},
                      Case{"Rifle", 141.4f, 1.0f}, Case{"Rifle", 141.5f, 500.0f},
                      Case{"Pistol", 0.0f, 10.0f}, Case{"Pistol", 1.39f, 10.0f},
                      Case{"Pistol", 1.4f, 10.0f}, Case{"Pistol", 13.9f, tenthsPlus(9, 10)},
                      Case{"Pistol", 14.0f, 9.0f}, Case{"Pistol", 27.9f, tenthsPlus(9, 9)},
                      Case{"Pistol", 139.9f, tenthsPlus(9, 1)}, Case{"Pistol", 140.0f, 500.0f},
                      // Only the exact text "Pistol" selects the pistol rules.
                      Case{"pistol", 0.0f, 10.9f}, Case{"Pistol ", 0.0f, 10.9f},
                      Case{"", 141.5f, 500.0f}),
    caseName);

TEST(Scoring, SumsOfTenthsAreNotAlwaysTheNearestFloat) {
  // 0.80000007 + 10 rounds to the float nearest 10.8, but 0.80000007 + 1 lies one step above the
  // float nearest 1.8: peers see 1.8000001 for that pistol shot, as they always have.
  Calibration cal;
  EXPECT_EQ(distanceToSocre(1.5f, cal), 10.8f);
  EXPECT_EQ(distanceToSocre(20.0f, cal), 9.5f);
  cal.shotType.store("Pistol");
  EXPECT_EQ(distanceToSocre(139.9f, cal), 1.8000001f);
  EXPECT_NE(distanceToSocre(139.9f, cal), 1.8f);
}

TEST(Scoring, DistanceRoundsOnceFromDouble) {
  EXPECT_EQ(checkDistance(3.0f, 4.0f, 0.0f, 0.0f), 5.0f);
  EXPECT_EQ(checkDistance(641.5f, 402.25f, 641.5f, 402.25f), 0.0f);
  // Differences are formed in single precision before squaring in double precision.
  const float dx = 0.1f - 1000.3f, dy = 0.7f - 2.9f;
  const float expected =
      static_cast<float>(std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy));
  EXPECT_EQ(checkDistance(1000.3f, 2.9f, 0.1f, 0.7f), expected);
}

TEST(Scoring, BrokenGeometryStillGivesAScore) {
  // A calibration file with a negative or zero ring width must not hang or crash the camera loop.
  EXPECT_EQ(distanceToRifleSocre(50.0f, 1.4f, 0.0f), 500.0f);
  EXPECT_EQ(distanceToPistolSocre(50.0f, 0.0f), 500.0f);
  const float s = distanceToRifleSocre(50.0f, 1.4f, -14.0f);
  EXPECT_TRUE(s == 500.0f || (s >= 1.0f && s < 11.0f));
  EXPECT_EQ(distanceToRifleSocre(5.0f, 1.4f, 1e-30f), 500.0f);
}

TEST(Scoring, RingEdgesLieExactlyWhereTheScoreChanges) {
  const struct {
    const char* shotType;
    float centerPoint, centerFrame;
  } geometries[] = {{"Rifle", 1.4f, 14.0f},
                    {"Pistol", 1.4f, 14.0f},
                    {"Rifle", 3.07f, 12.213f},
                    {"Pistol", 0.0f, 38.71f},
                    {"Rifle", 0.0f, 0.3f}};
  for (const auto& g : geometries) {
    SCOPED_TRACE(::testing::Message()
                 << g.shotType << " " << g.centerPoint << " " << g.centerFrame);
    Calibration cal;
    cal.shotType.store(g.shotType);
    cal.centerPoint = g.centerPoint;
    cal.centerFrame = g.centerFrame;
    const bool rifle = std::string_view(g.shotType) != "Pistol";
    const std::vector<float> edges = ringEdges(g.centerPoint, g.centerFrame, g.shotType);
    ASSERT_EQ(edges.size(), rifle ? 11u : 10u);
    // Inside each edge the inner score, one float step beyond it the next one outwards.
    std::vector<float> inner, outer;
    for (const float edge : edges) {
      inner.push_back(distanceToSocre(edge, cal));
      outer.push_back(distanceToSocre(std::nextafter(edge, 1e9f), cal));
    }
    std::size_t i = 0;
    if (rifle) {
      EXPECT_EQ(inner[0], 10.9f);
      EXPECT_EQ(std::trunc(outer[0]), 10.0f);
      EXPECT_LT(outer[0], 10.9f);
      ++i;
    }
    for (int ring = 10; ring >= 1; --ring, ++i) {
      EXPECT_EQ(std::trunc(inner[i]), static_cast<float>(ring)) << "edge " << edges[i];
      EXPECT_EQ(std::trunc(outer[i]), ring == 1 ? 500.0f : static_cast<float>(ring - 1))
          << "edge " << edges[i];
    }
  }
  // The edges the rules describe with the initial geometry.
  const std::vector<float> rifle = ringEdges(1.4f, 14.0f, "Rifle");
  EXPECT_EQ(rifle[1], 15.4f);
  EXPECT_EQ(rifle[10], 141.4f);
  EXPECT_EQ(ringEdges(1.4f, 14.0f, "Pistol")[9], std::nextafter(140.0f, 0.0f));
  EXPECT_TRUE(ringEdges(1.4f, 0.0f, "Rifle").empty());
  EXPECT_TRUE(ringEdges(1.4f, -14.0f, "Pistol").empty());
}

}  // namespace
}  // namespace brevakt::detect
