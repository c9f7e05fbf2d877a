#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <random>
#include <string>
#include <vector>

// A backlit target face as the camera behind it sees it: a mid-grey face, the dark aiming mark,
// faint ring lines, and each hit as a bright spot where light comes through the hole.
namespace brevakt::synth {

struct Hit {
  float x = 0;
  float y = 0;
  float radius = 18;
};

struct Scene {
  int width = 1280;
  int height = 800;
  float centerX = 640;
  float centerY = 400;
  float markRadius = 122;          // radius of the aiming mark, pixels
  std::string shotType = "Rifle";  // which ring layout is printed on the face
  std::vector<Hit> hits;
  double noiseSigma = 0;  // Gaussian noise, grey levels
  int blur = 0;           // Gaussian blur kernel size (odd), 0 for none
  double blurSigma = 0;   // Gaussian blur by its standard deviation in px, 0 for none
  double brightness = 1;  // scale of every grey level
  int face = 110, mark = 15, ringLine = 80, markRingLine = 30, spot = 250;
  // Also print a ring line centred on the mark's rim (half of it on the face), as a face printed
  // off measure shows it; by default the mark's edge is that ring's line.
  bool rimLine = false;
  // Small bright dots (dust, pinholes in the face) that are no hits; not in the ground truth.
  std::vector<Hit> specks;
  // Px of the lit box seen beyond the face's left and right edges, as a camera framed a little
  // wide shows it; 0 for a face filling the frame.
  int litBorder = 0;
  std::uint64_t seed = 1;
  // A real camera: turned by cameraAngle degrees about the face's vertical axis (through the
  // face centre), focal length focal px with the principal point at the frame's middle, and a
  // radial lens distortion that moves a point lensRadius px from the frame's middle inwards by the
  // share lensShrink (0 for none; lensRadius 0 is the radius of the face's outer ring). Everything
  // above (centre, radii, hits) stays in straight-on pixels on the face, so that the ground truth
  // is the face's; centerX, centerY is where a straight camera would see the face centre.
  // The printed calibration pattern held flat against the face, centred on its centre and
  // covering what lies behind it: a chessboard of 10 x 7 squares of patternSquare px (0: none)
  // on a white sheet one square wider all round, with patternTurn degrees of turn on the face.
  float patternSquare = 0;
  double patternTurn = 0;
  int patternWhite = 200, patternBlack = 20;
  double cameraAngle = 0;
  double focal = 1100;
  double lensShrink = 0;
  double lensRadius = 0;
};

// Whether the scene is seen through a camera at an angle or a lens.
bool throughCamera(const Scene& scene);

// Where the camera sees a point of the face (straight-on coordinates), and the face's homography
// (straight-on face -> undistorted picture) with the lens's k1 for a distortion radius of half the
// frame's width, as detect::FaceGeometry keeps them.
cv::Point2d seenAt(const Scene& scene, cv::Point2d face);
cv::Matx33d faceHomography(const Scene& scene);
double lensK1(const Scene& scene);
// The angle between the face's normal and the camera's view of the face centre, degrees.
double viewAngle(const Scene& scene);

// The pattern's inner corners on the face (straight-on coordinates), row by row.
std::vector<cv::Point2d> patternCorners(const Scene& scene);

// Where a hit is placed on a face.
enum class Place {
  Anywhere,  // uniform over the scoring area and a little beyond it
  MarkRim,   // across the aiming mark's rim
  RingLine,  // on or beside a printed ring line
  OnMark,    // wholly on the aiming mark
};

// A hit of the given spot radius placed at random as place says, on the scene's face.
Hit placeHit(const Scene& scene, Place place, float radius, std::mt19937& rng);

// The scene as an 8-bit BGR frame.
cv::Mat render(const Scene& scene);

// Centre, mark radius, ring geometry and, for each hit, its distance and the score it must get
// under the rifle and the pistol rules.
nlohmann::json groundTruth(const Scene& scene);

// Reads a scene description (the format groundTruth writes, "hits" as [{"x","y","radius"}]).
Scene sceneFromJson(const nlohmann::json& j);

}  // namespace brevakt::synth
