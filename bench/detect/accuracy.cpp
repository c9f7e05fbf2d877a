// Scoring accuracy on synthetic target faces: the centre is calibrated from a face without hits,
// then single shots are searched for and scored as the target does, and compared with the ground
// truth (true centre, true ring geometry). Both modes run side by side on the same frames:
// standard, and precise (sub-pixel mark and hit refinement, and spots the circle search misses).
// Shots cycle through where they lie (anywhere, across the mark's rim, at a ring line, on the
// mark) and their size (small spots of radius 5-7 px, and 18 px); some frames carry bright specks
// that are no hits. Frames without any spot count the false hits.
//   detect_accuracy [--shots N] [--faces F] [--empty E] [--seed S] [--clean] [--misses]
// --misses lists every shot that either mode misses, and those that precise scoring places away
// from its spot or puts in the wrong ring, with its error parts.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <opencv2/imgproc.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "detect/allocator.h"
#include "detect/camera_loop.h"
#include "detect/center.h"
#include "detect/face_geometry.h"
#include "detect/refine.h"
#include "detect/scoring.h"
#include "synth/target_render.h"

namespace {

using brevakt::synth::Place;

// Whole ring of a score in tenths: 10.9 gives 10 and 9.0 gives 9. Everything from 11 up becomes 0,
// so two such scores compare as the same ring.
int ring(float score) {
  return score >= 11 ? 0 : static_cast<int>(score);
}

// Indexed by kind / 2, in the same order as kPlaceNames; a change to one array has to be made in
// the other as well.
constexpr std::array<Place, 4> kPlaces = {Place::Anywhere, Place::MarkRim, Place::RingLine,
                                          Place::OnMark};
constexpr std::array<const char*, 4> kPlaceNames = {"anywhere", "across the mark's rim",
                                                    "at a ring line", "on the mark"};
// The low bit of a kind is the size and the rest is the place: kind 5 is place 2 (at a ring line)
// with size bit 1 (r 18). Stats sizes its arrays by this number.
constexpr int kKinds = 8;  // place x size (small 5-7 px, 18 px)

// Has to agree with the radius that run gives the shot: odd kinds get 18 px, even kinds 5 to 7.
const char* sizeName(int kind) {
  return kind % 2 ? "r 18" : "r 5-7";
}

// The error of one shot split into its parts, each as the distance error (px, at the true ring
// scale) that it alone would make: the calibrated centre, the calibrated ring width (radius of the
// aiming mark) and the hit position. Each part is also scored on its own with the others exact, so
// that the wrong scores can be put down to the part that causes them.
struct Part {
  // One entry for each found hit; positive means the part pushes the hit outwards, away from the
  // centre.
  std::vector<double> errors;  // signed, px
  int wrongTenth = 0, wrongRing = 0;
};

// Every shot ends up in exactly one of found, missed and misplaced. The score counters grow for
// found hits only, yet exactTenth and rightRing are printed as shares of all shots, so a missed or
// misplaced shot lowers them just as a wrong score does.
struct Stats {
  int shots = 0, found = 0, missed = 0, misplaced = 0, exactTenth = 0, rightRing = 0;
  // Both count found hits only, so this share shows the scoring alone, without the misses.
  int farFromEdge = 0, farFromEdgeRightRing = 0;
  int emptyFrames = 0, falseHits = 0;
  int unrefined = 0;  // precise: hits whose refinement was not trusted
  int fromSpot = 0;   // precise: hits the circle search did not find
  // Indexed by kind. Misplaced hits are not in kindMissed, but they do lower the share made from
  // kindExact, which is divided by kindShots.
  std::array<int, kKinds> kindShots{}, kindMissed{}, kindExact{};
  // Centre and ring width errors get one entry per face, hit errors one per found hit. Ring width
  // errors are signed and in percent; the other two are lengths in px.
  std::vector<double> centreErrors, hitErrors, ringWidthErrors;
  Part centre, radius, hit, total;
};

using Clock = std::chrono::steady_clock;
// CPU time of the calling thread: on a machine shared with other work the wall clock says more
// about the others than about the calibration.
double threadCpuMs() {
  // The clock counts the calling thread only, so work handed to other threads is not in the
  // result. Seconds times 1e3 plus nanoseconds times 1e-6 give milliseconds.
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return 1e3 * static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_nsec);
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Takes the list by value because sorting reorders it. The index is cut down to a whole number:
// for 20 values, p 0.95 gives 0.95 * 19 = 18.05, so element 18, the second largest. p 0 is the
// smallest value and p 1 the largest; p must stay within 0 to 1 or the index leaves the list. An
// empty list gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Signed values cancel out here: +1 and -1 have the mean 0. An empty list gives 0 instead of a
// division by zero.
double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / static_cast<double>(v.size());
}

// What one mode makes of one frame, and the time it took: the standard chain (mask and circle
// search) and, for precise scoring, the refinement and spot search on top.
struct Search {
  std::optional<cv::Point2f> hit;
  bool unrefined = false, fromSpot = false;
  // extra stays zero for the standard mode, so callers can add it up without asking for the mode.
  Clock::duration chain{}, extra{};
};

// Runs the chain that both modes share, then, for precise, hands its circle, grey image and mask
// on to preciseHit. The centre is the one calibrated for the mode in question, so the two modes
// can search the same frame around slightly different points.
Search search(const cv::Mat& frame, bool precise, float cx, float cy) {
  Search out;
  cv::Mat mask, grey;
  const auto t0 = Clock::now();
  brevakt::detect::hitMask(frame, grey, mask);
  // The same limits 5 and 110 go to checkResult, preciseHit and spotBlobs. They have to stay
  // equal, or the spot comparison below would look at other blobs than the search did.
  const auto found = brevakt::detect::checkResult(mask, 5, 110, cx, cy);
  const auto t1 = Clock::now();
  out.chain = t1 - t0;
  out.hit = found;
  if (!precise) return out;
  // Gets the circle search's result even when that is empty, as precise scoring can still find a
  // spot on its own.
  out.hit = brevakt::detect::preciseHit(found, grey, mask, 5, 110, cx, cy);
  // Stops the clock before the bookkeeping below, which builds the blobs again only to classify
  // the hit and must not count as the cost of precise scoring.
  out.extra = Clock::now() - t1;
  if (!out.hit) return out;
  // A circle whose centre lies on a zero pixel of the mask is treated as not having found the
  // spot, the same as no circle at all. The mask is addressed row first, hence y before x.
  out.fromSpot = !found || mask.at<std::uint8_t>(cvRound(found->y), cvRound(found->x)) == 0;
  if (!out.fromSpot) {
    // Exact comparison on purpose: a hit identical to the circle's centre was passed through
    // unrefined, while a refined one differs at least in its last digits.
    out.unrefined = *out.hit == *found;
  } else {
    // For a hit that came from a spot, the unrefined position is the blob's own centre, so it is
    // compared with every blob of the mask.
    for (const auto& b : brevakt::detect::spotBlobs(mask, 5, 110)) {
      out.unrefined |= b.centre == *out.hit;
    }
  }
  return out;
}

// A few specks of dust or pinholes, radius 0.5-2 px, anywhere on the frame.
std::vector<brevakt::synth::Hit> specks(std::mt19937& rng, int width, int height) {
  std::uniform_real_distribution<float> unit(0, 1);
  // The cast cuts off the fraction: a draw of 0.8 gives 3 specks, one below 0.25 gives none.
  std::vector<brevakt::synth::Hit> out(static_cast<std::size_t>(unit(rng) * 4));
  for (auto& s : out) {
    // Positions keep 20 px away from the frame's edges. The braces fix the order of the three
    // draws (x, y, radius), so the same seed gives the same specks.
    s = {20 + unit(rng) * static_cast<float>(width - 40),
         20 + unit(rng) * static_cast<float>(height - 40), 0.5f + 1.5f * unit(rng)};
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int shots = 1000, faces = 20, empty = 1000;
  unsigned seed = 7;
  bool clean = false, listMisses = false, sweep = false;
  double angle = 0, lens = 0;
  // An option that takes a value matches only if another argument follows, so a trailing --shots
  // without its number ends in the usage text and exit code 2, like an unknown option.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--clean")
      clean = true;
    else if (a == "--misses")
      listMisses = true;
    else if (a == "--sweep")
      sweep = true;
    else if (i + 1 < argc && a == "--angle")
      angle = std::atof(argv[++i]);
    else if (i + 1 < argc && a == "--lens")
      lens = std::atof(argv[++i]);
    else if (i + 1 < argc && a == "--shots")
      shots = std::atoi(argv[++i]);
    else if (i + 1 < argc && a == "--faces")
      faces = std::atoi(argv[++i]);
    else if (i + 1 < argc && a == "--empty")
      empty = std::atoi(argv[++i]);
    else if (i + 1 < argc && a == "--seed")
      seed = static_cast<unsigned>(std::atoi(argv[++i]));
    else {
      std::fprintf(stderr,
                   "usage: detect_accuracy [--shots N] [--faces F] [--empty E] [--seed S] "
                   "[--clean] [--misses] [--angle DEG] [--lens SHARE] [--sweep]\n");
      return 2;
    }
  }
  brevakt::detect::tuneAllocatorForFrames();
  spdlog::set_level(spdlog::level::off);
  Stats modes[2];  // 0: standard, 1: precise
  // Frames with and without a spot are timed apart, so that the cost can be given for each sort as
  // well as for all.
  Clock::duration chain{}, extra{}, emptyChain{}, emptyExtra{}, centreChain{}, markRefine{},
      geometryTime{};
  int examined = 0, calibrations = 0, refused = 0;
  double angleError = 0, geometryCpu = 0;
  // Rounded up, so that the faces together offer at least the number asked for; the loops stop at
  // the exact total. With 1001 shots and 20 faces this is 51 per face, and the last face gets the
  // remaining 32.
  const int perFace = (shots + faces - 1) / faces, emptyPerFace = (empty + faces - 1) / faces;
  // One complete measurement for a given camera. It first clears all tallies and times and seeds
  // the generator afresh, so each row of a sweep stands on its own and starts from the same random
  // sequence.
  const auto run = [&](double cameraAngle, double lensShrink) {
    for (auto& m : modes) m = Stats{};
    chain = extra = emptyChain = emptyExtra = centreChain = markRefine = geometryTime = {};
    examined = calibrations = refused = 0;
    angleError = geometryCpu = 0;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> offset(-30, 30), unit(0, 1);
    // Runs on across the faces, so the cycle of kinds does not restart with each one: with 50
    // shots per face the second face begins at 50 % 8 = kind 2.
    int shotIndex = 0;
    for (int f = 0; f < faces; ++f) {
      brevakt::synth::Scene face;
      // Odd faces are Pistol. The wide framing below falls on every fourth face, f % 4 == 3, which
      // is odd, so only Pistol faces get it.
      face.shotType = f % 2 ? "Pistol" : "Rifle";
      face.centerX = 640 + offset(rng);
      face.centerY = 400 + offset(rng);
      face.markRadius = 110 + 20 * unit(rng);
      // Clean runs skip these draws from the shared generator. The first face therefore has the
      // same centre and mark size as in a noisy run with the same seed, but the faces after it
      // differ.
      if (!clean) {
        face.noiseSigma = 1 + 5 * unit(rng);
        face.blurSigma = 1.5 * unit(rng);
        face.brightness = 0.9 + 0.2 * unit(rng);
        face.seed = rng();
        // Every fourth face framed a little wide: the lit box shows beyond its left and right
        // edges.
        if (f % 4 == 3) face.litBorder = 8 + static_cast<int>(32 * unit(rng));
      }
      face.cameraAngle = cameraAngle;
      face.lensShrink = lensShrink;
      cv::Mat faceGrey;
      cv::cvtColor(brevakt::synth::render(face), faceGrey, cv::COLOR_BGR2GRAY);
      // The ground truth comes from the mark radius that was drawn, not from the image, and is the
      // same for both modes.
      const brevakt::detect::RingGeometry truth =
          brevakt::detect::ringGeometry(face.markRadius, face.shotType);
      const bool rifle = face.shotType == "Rifle";

      // One calibration per mode, declared outside the loop because the frames further down are
      // scored with it after the detection objects are gone.
      brevakt::detect::Calibration cals[2];
      for (int m = 0; m < 2; ++m) {
        auto& cal = cals[m];
        cal.shotType.store(face.shotType);
        brevakt::shottings::Values shared;
        std::ostringstream quiet;
        brevakt::detect::DetectionFiles files(".", cal, shared, quiet);
        // The default config is set directly, so both modes start from the same settings. What the
        // detection writes to its stream ends up in quiet, out of the figures.
        files.config = brevakt::detect::kDefaultConfig;
        brevakt::detect::CenterDetection detection(cal, files, shared, nullptr, {});
        // Has to come before detectCenter, as it decides which of the two ways of calibrating is
        // being timed.
        detection.setPrecise(m == 1);
        const auto t0 = Clock::now();
        // For precise the time covers the whole detection, not just the refinement; the report
        // subtracts the standard time to get the difference.
        const auto centre = detection.detectCenter(faceGrey);
        (m == 1 ? markRefine : centreChain) += Clock::now() - t0;
        cal.centerPointX = centre.x;
        cal.centerPointY = centre.y;
        // An x of 0 is taken as no centre found. The geometry is then not measured, and the face
        // does not count as refused.
        if (m == 1 && centre.x != 0) {
          const auto t1 = Clock::now();
          const double cpu0 = threadCpuMs();
          const auto g = brevakt::detect::measureGeometry(faceGrey, {centre.x, centre.y},
                                                          centre.radius, face.shotType);
          geometryCpu += threadCpuMs() - cpu0;
          geometryTime += Clock::now() - t1;
          if (g.geometry) {
            // Applied before the centre and ring width errors are taken below, so those errors
            // show the calibration that the shots are really scored with.
            detection.applyGeometry(
                std::make_shared<const brevakt::detect::FaceGeometry>(*g.geometry));
            // Keeps the worst face only, in degrees; faces whose geometry was refused do not enter
            // it.
            angleError = std::max(angleError,
                                  std::fabs(g.geometry->angle - brevakt::synth::viewAngle(face)));
          } else {
            // A refused face is not dropped: its shots are still scored, with the calibration that
            // detectCenter left.
            ++refused;
            if (listMisses) std::printf("geometry refused: face %d: %s\n", f, g.reason.c_str());
          }
        }
        // The calibrated centre is a point in the image, so the true centre is first moved to
        // where the camera sees it. With a turned camera or a lens, comparing with the face's own
        // coordinates would count the distortion as an error.
        const cv::Point2d seenCentre = brevakt::synth::seenAt(face, {face.centerX, face.centerY});
        modes[m].centreErrors.push_back(
            std::hypot(cal.centerPointX - seenCentre.x, cal.centerPointY - seenCentre.y));
        // In percent of the true ring width, positive when read too wide: 20.2 px for a true 20 px
        // gives +1.
        modes[m].ringWidthErrors.push_back(100.0 * (cal.centerFrame - truth.centerFrame) /
                                           truth.centerFrame);
      }
      ++calibrations;

      // Both modes see every frame, so the counter of the first one is enough to stop at the exact
      // total.
      for (int e = 0; e < emptyPerFace && modes[0].emptyFrames < empty; ++e) {
        brevakt::synth::Scene blank = face;
        // Shots use the face's seed plus 1 and upwards; the 100000 keeps the noise of the empty
        // frames apart from theirs for as long as a face has fewer shots than that.
        blank.seed = face.seed + 100000 + static_cast<std::uint64_t>(e);
        if (!clean) blank.specks = specks(rng, face.width, face.height);
        const cv::Mat frame = brevakt::synth::render(blank);
        for (int m = 0; m < 2; ++m) {
          const Search s = search(frame, m == 1, cals[m].centerPointX, cals[m].centerPointY);
          ++modes[m].emptyFrames;
          modes[m].falseHits += s.hit.has_value();
          // Both modes run the shared chain, but its time is taken from the standard pass only, so
          // that each frame is counted once. extra can be added for both, being zero in the
          // standard pass.
          if (m == 0) emptyChain += s.chain;
          emptyExtra += s.extra;
          if (listMisses && m == 1 && s.hit) {
            std::printf("false hit: face %d, empty frame %d at %.2f, %.2f\n", f, e, s.hit->x,
                        s.hit->y);
          }
        }
      }

      for (int s = 0; s < perFace && modes[0].shots < shots; ++s, ++shotIndex) {
        // Example: shot 13 has kind 5, so place 5 / 2 = 2 (at a ring line) and, being odd, radius
        // 18.
        const int kind = shotIndex % kKinds;
        const Place place = kPlaces[static_cast<std::size_t>(kind / 2)];
        const float radius = kind % 2 ? 18.0f : 5 + 2 * unit(rng);
        brevakt::synth::Scene shot = face;
        shot.hits = {brevakt::synth::placeHit(face, place, radius, rng)};
        shot.seed = face.seed + 1 + static_cast<std::uint64_t>(s);
        if (!clean && s % 4 == 0) shot.specks = specks(rng, face.width, face.height);
        const auto& h = shot.hits[0];
        // The true distance in the face's own coordinates, before any camera effect; every error
        // part below is measured against it.
        const float d = brevakt::detect::checkDistance(h.x, h.y, face.centerX, face.centerY);
        // Rifle edges start from centerPoint, Pistol edges from the centre itself, hence the extra
        // argument here and the base below.
        const float expected =
            rifle ? brevakt::detect::distanceToRifleSocre(d, truth.centerPoint, truth.centerFrame)
                  : brevakt::detect::distanceToPistolSocre(d, truth.centerFrame);
        // Distance to the nearest ring edge, to tell measurement noise from real misses.
        const float base = rifle ? truth.centerPoint : 0.0f;
        // Number of the nearest edge, counted in ring widths from the base. With base 5, width 20
        // and d 47 it is round(2.1) = 2, so the edge lies at 45 and the hit is 2 px from it.
        const float k = std::round((d - base) / truth.centerFrame);
        const float edge = std::fabs(d - (base + k * truth.centerFrame));

        const cv::Mat frame = brevakt::synth::render(shot);
        for (int m = 0; m < 2; ++m) {
          auto& st = modes[m];
          const auto& cal = cals[m];
          const Search found = search(frame, m == 1, cal.centerPointX, cal.centerPointY);
          if (m == 0) {
            chain += found.chain;
            ++examined;
          }
          extra += found.extra;
          ++st.shots;
          ++st.kindShots[static_cast<std::size_t>(kind)];
          if (!found.hit) {
            ++st.missed;
            ++st.kindMissed[static_cast<std::size_t>(kind)];
            if (listMisses) {
              // Every value of the frame at full precision, so that it can be drawn again.
              std::string extras;
              for (const auto& k : shot.specks) {
                extras += fmt::format(" speck {:.9g},{:.9g},{:.9g}", k.x, k.y, k.radius);
              }
              if (shot.litBorder) extras += fmt::format(" lit border {}", shot.litBorder);
              std::printf(
                  "%s missed: %s, %s: face %d %s centre %.9g, %.9g mark %.9g blur %.9g noise "
                  "%.9g brightness %.9g seed %llu, hit %.9g, %.9g r %.9g%s\n",
                  m ? "precise" : "standard", kPlaceNames[static_cast<std::size_t>(kind / 2)],
                  sizeName(kind), f, face.shotType.c_str(), face.centerX, face.centerY,
                  face.markRadius, face.blurSigma, face.noiseSigma, face.brightness,
                  static_cast<unsigned long long>(shot.seed), h.x, h.y, h.radius, extras.c_str());
            }
            // A missed shot adds nothing to the error lists; it shows only in the counts.
            continue;
          }
          const cv::Point2d seenHit = brevakt::synth::seenAt(shot, {h.x, h.y});
          // Compared in image coordinates, before any correction for the geometry. The limit is
          // the spot's own radius: for a 6 px spot, a hit 5 px off is still found, with a large
          // error, and one 7 px off is misplaced.
          if (std::hypot(found.hit->x - seenHit.x, found.hit->y - seenHit.y) > h.radius) {
            ++st.misplaced;
            if (listMisses && m == 1) {
              std::printf("away from its spot: face %d, spot at %.2f, %.2f, hit at %.2f, %.2f\n", f,
                          h.x, h.y, found.hit->x, found.hit->y);
            }
            continue;
          }
          ++st.found;
          st.unrefined += found.unrefined;
          st.fromSpot += found.fromSpot;
          // The hit where scoring measures it: on the face with a geometry in force.
          const auto geometry = cal.geometry.get();
          const cv::Point2f hit =
              m == 1 ? brevakt::detect::scoringPoint(geometry.get(), *found.hit, cal.centerPointX,
                                                     cal.centerPointY)
                     : *found.hit;
          // ... and the true hit the same way, relative to the true centre.
          const cv::Point2f trueAt(static_cast<float>(cal.centerPointX + h.x - face.centerX),
                                   static_cast<float>(cal.centerPointY + h.y - face.centerY));
          st.hitErrors.push_back(std::hypot(hit.x - trueAt.x, hit.y - trueAt.y));
          const float measured =
              brevakt::detect::checkDistance(hit.x, hit.y, cal.centerPointX, cal.centerPointY);
          // Scored as the target would do it, from the calibrated centre and ring width alone; the
          // ground truth enters only in the comparisons that follow.
          const float got = brevakt::detect::distanceToSocre(measured, cal);
          // Needs exactly equal scores, while the ring count below forgives the tenths: 10.2 for
          // 10.9 is the right ring but not the exact tenth.
          st.exactTenth += got == expected;
          st.kindExact[static_cast<std::size_t>(kind)] += got == expected;
          st.rightRing += ring(got) == ring(expected);
          // Every ring edge scales with the ring width, so a width read wrong by a share q moves a
          // hit at distance d by d * q on the face's true scale.
          const double scale = truth.centerFrame / cal.centerFrame;
          // Scores a distance with the true rings, for the parts in which only the centre or the
          // hit is wrong.
          const auto trueScore = [&](float dist) {
            return rifle ? brevakt::detect::distanceToRifleSocre(dist, truth.centerPoint,
                                                                 truth.centerFrame)
                         : brevakt::detect::distanceToPistolSocre(dist, truth.centerFrame);
          };
          // Enters one part's error and what that error alone does to the score. The error and the
          // score passed in must belong to the same distance.
          const auto count = [&](Part& part, double error, float score) {
            part.errors.push_back(error);
            part.wrongTenth += score != expected;
            part.wrongRing += ring(score) != ring(expected);
          };
          // The true hit seen from the calibrated centre: only the centre is wrong.
          const float byCentre =
              brevakt::detect::checkDistance(h.x, h.y, cal.centerPointX, cal.centerPointY);
          // The opposite case: the true centre, with only the hit wrong. Without a camera effect
          // the standard mode's hit is already in the face's coordinates and is used directly;
          // otherwise only its displacement from the true hit is carried over to the true
          // position.
          const float byHit =
              m == 0 && !brevakt::synth::throughCamera(face)
                  ? brevakt::detect::checkDistance(hit.x, hit.y, face.centerX, face.centerY)
                  : brevakt::detect::checkDistance(h.x + (hit.x - trueAt.x),
                                                   h.y + (hit.y - trueAt.y), face.centerX,
                                                   face.centerY);
          count(st.centre, byCentre - d, trueScore(byCentre));
          // Exact distance, calibrated rings: scored with the calibration itself, where the centre
          // and hit parts use the true rings.
          count(st.radius, d * scale - d, brevakt::detect::distanceToSocre(d, cal));
          count(st.hit, byHit - d, trueScore(byHit));
          // The error actually made. The three parts need not add up to it, as shifts in different
          // directions can cancel or strengthen each other.
          count(st.total, measured * scale - d, got);
          // The back() values below belong to this shot only because the count calls above have
          // just added them.
          if (listMisses && m == 1 && ring(got) != ring(expected)) {
            std::printf(
                "wrong ring: face %d %s blur %.2f noise %.1f, %s %s, d %.2f px, %.2f px from an "
                "edge, scored %.1f for %.1f; centre %+.3f, radius %+.3f, hit %+.3f (%+.3f, %+.3f) "
                "px\n",
                f, face.shotType.c_str(), face.blurSigma, face.noiseSigma,
                kPlaceNames[static_cast<std::size_t>(kind / 2)], sizeName(kind), d, edge, got,
                expected, st.centre.errors.back(), st.radius.errors.back(), st.hit.errors.back(),
                hit.x - h.x, hit.y - h.y);
          }
          // Closer than this, a tiny measuring error can already tip the ring. edge comes from the
          // true distance, so both modes are judged by the same limit.
          if (edge > 2) {
            ++st.farFromEdge;
            st.farFromEdgeRightRing += ring(got) == ring(expected);
          }
        }
      }
    }
  };
  // A share of nothing is 0, so kinds or rows without shots print instead of dividing by zero.
  const auto pct = [](int a, int b) { return b ? 100.0 * a / b : 0.0; };
  if (sweep) {
    std::printf(
        "frames: %s, %d faces (rifle and pistol), %d shots per row, camera focal length 1100 px\n",
        clean ? "clean" : "noise 1-6, blur sigma 0-1.5, brightness 0.9-1.1, specks, lit borders",
        faces, shots);
    std::printf("%-28s | %-22s | %-22s | %s\n", "camera", "standard: ring / tenth",
                "precise: ring / tenth",
                "precise: found, geometry refused, angle error max, "
                "geometry ms (CPU)");
    // Angle alone, then lens alone, then both together; the lens share is a fraction, printed
    // times 100, so 0.01 shows as 1 %. A sweep uses these pairs and not --angle and --lens.
    const std::pair<double, double> conditions[] = {
        {0, 0}, {5, 0}, {10, 0}, {15, 0}, {20, 0}, {0, 0.005}, {0, 0.01}, {0, 0.02}, {15, 0.01}};
    for (const auto& [a, l] : conditions) {
      run(a, l);
      // References into the tallies that run has just filled; the next call clears them, so each
      // row is printed before going on.
      const Stats &st = modes[0], &pr = modes[1];
      std::printf(
          "%-28s | %8.1f %% / %6.1f %% | %8.1f %% / %6.1f %% | %.1f %%, %d of %d, %.2f deg, %.0f "
          "ms (%.0f ms)\n",
          fmt::format("{:g} deg, lens {:g} %", a, 100 * l).c_str(), pct(st.rightRing, st.shots),
          pct(st.exactTenth, st.shots), pct(pr.rightRing, pr.shots), pct(pr.exactTenth, pr.shots),
          pct(pr.found, pr.shots), refused, calibrations, angleError,
          ms(geometryTime) / std::max(1, calibrations), geometryCpu / std::max(1, calibrations));
      // A row takes a whole run, so it is pushed out at once even when the output goes to a file
      // or a pipe.
      std::fflush(stdout);
    }
    return 0;
  }
  run(angle, lens);
  std::printf(
      "frames: %s, %d faces (rifle and pistol), %d shots (spots r 5-7 px and 18 px; anywhere, "
      "across the mark's rim, at a ring line, on the mark), %d frames without a spot\n",
      clean ? "clean" : "noise 1-6, blur sigma 0-1.5, brightness 0.9-1.1, specks, lit borders",
      faces, modes[0].shots, modes[0].emptyFrames);
  std::printf("%-34s %18s %18s\n", "", "standard", "precise");
  const auto row = [&](const char* name, double a, double b, const char* unitText) {
    std::printf("%-34s %16.2f %s %16.2f %s\n", name, a, unitText, b, unitText);
  };
  const auto countRow = [&](const char* name, int a, int b) {
    std::printf("%-34s %18d %18d\n", name, a, b);
  };
  const Stats &a = modes[0], &b = modes[1];
  row("spots found", pct(a.found, a.shots), pct(b.found, b.shots), "%");
  countRow("spots missed (no hit)", a.missed, b.missed);
  countRow("hits away from the spot", a.misplaced, b.misplaced);
  countRow("false hits on frames without spot", a.falseHits, b.falseHits);
  std::printf("%-34s %18s %18d\n", "hits the circle search missed", "-", b.fromSpot);
  std::printf("%-34s %18s %18d\n", "hits not refined (fallback)", "-", b.unrefined);
  row("scored to the exact tenth", pct(a.exactTenth, a.shots), pct(b.exactTenth, b.shots), "%");
  row("in the right ring", pct(a.rightRing, a.shots), pct(b.rightRing, b.shots), "%");
  // Divided by the found hits away from an edge, unlike the two rows above, which divide by all
  // shots.
  row("right ring, >2 px from an edge", pct(a.farFromEdgeRightRing, a.farFromEdge),
      pct(b.farFromEdgeRightRing, b.farFromEdge), "%");
  std::printf("by kind: missed / exact tenth %%, standard | precise\n");
  for (int k = 0; k < kKinds; ++k) {
    const auto i = static_cast<std::size_t>(k);
    std::printf("  %-22s %-6s %4d shots %5d / %6.2f %% | %5d / %6.2f %%\n", kPlaceNames[i / 2],
                sizeName(k), a.kindShots[i], a.kindMissed[i], pct(a.kindExact[i], a.kindShots[i]),
                b.kindMissed[i], pct(b.kindExact[i], b.kindShots[i]));
  }
  row("centre error mean", mean(a.centreErrors), mean(b.centreErrors), "px");
  row("centre error p95", percentile(a.centreErrors, 0.95), percentile(b.centreErrors, 0.95), "px");
  row("centre error max", percentile(a.centreErrors, 1), percentile(b.centreErrors, 1), "px");
  // Size of the error without its sign. Next to the plain mean it tells a steady bias from
  // scatter: +1 and -1 give 0 there and 1 here.
  const auto absMean = [](const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += std::fabs(x);
    return v.empty() ? 0 : s / static_cast<double>(v.size());
  };
  row("ring width error mean", mean(a.ringWidthErrors), mean(b.ringWidthErrors), "%");
  row("ring width error mean |.|", absMean(a.ringWidthErrors), absMean(b.ringWidthErrors), "%");
  // The values are signed, so the minimum is the width read most too narrow and the maximum the
  // one read most too wide.
  row("ring width error min", percentile(a.ringWidthErrors, 0), percentile(b.ringWidthErrors, 0),
      "%");
  row("ring width error max", percentile(a.ringWidthErrors, 1), percentile(b.ringWidthErrors, 1),
      "%");
  row("hit position error mean", mean(a.hitErrors), mean(b.hitErrors), "px");
  row("hit position error p95", percentile(a.hitErrors, 0.95), percentile(b.hitErrors, 0.95), "px");
  row("hit position error max", percentile(a.hitErrors, 1), percentile(b.hitErrors, 1), "px");
  std::printf(
      "error parts of the found hits (px at the true scale): mean / mean |.| / max |.|, and the "
      "shots that part alone scores wrong (tenth, ring)\n");
  // Takes a pointer to a member, so that one call picks the same part out of both modes' tallies.
  const auto partRow = [&](const char* name, const Part Stats::*part) {
    const auto cell = [](const Part& p) {
      double s = 0, sa = 0, mx = 0;
      for (double e : p.errors) {
        s += e;
        sa += std::fabs(e);
        mx = std::max(mx, std::fabs(e));
      }
      // With no entries the sums are 0 and the divisor 1, so the cell prints zeros and not NaN.
      const double n = p.errors.empty() ? 1 : static_cast<double>(p.errors.size());
      char buf[96];
      std::snprintf(buf, sizeof buf, "%+.3f/%.3f/%.2f (%d, %d)", s / n, sa / n, mx, p.wrongTenth,
                    p.wrongRing);
      // Copied into a string because buf ends with the lambda. The callers' c_str() stays valid
      // until printf returns, as the temporary strings live to the end of that statement.
      return std::string(buf);
    };
    std::printf("  %-30s %32s %32s\n", name, cell(a.*part).c_str(), cell(b.*part).c_str());
  };
  partRow("centre", &Stats::centre);
  partRow("ring width (mark radius)", &Stats::radius);
  partRow("hit position", &Stats::hit);
  partRow("all together", &Stats::total);
  const int emptyFrames = a.emptyFrames;
  // Average over all frames with and without a spot, each counted once, with the chain time of the
  // standard pass.
  const double chainMs = ms(chain + emptyChain) / (examined + emptyFrames);
  const double extraMs = ms(extra + emptyExtra) / (examined + emptyFrames);
  std::printf(
      "examined frame (all %d): detection chain %.3f ms, precise scoring +%.3f ms (+%.1f %%)\n",
      examined + emptyFrames, chainMs, extraMs, 100 * extraMs / chainMs);
  // Leaves the split out when either sort of frame is missing, as its average would divide by
  // zero.
  if (examined && emptyFrames) {
    const double shotChain = ms(chain) / examined, shotExtra = ms(extra) / examined;
    const double emptyChainMs = ms(emptyChain) / emptyFrames,
                 emptyExtraMs = ms(emptyExtra) / emptyFrames;
    std::printf(
        "  with a spot: %.3f ms +%.3f ms (+%.1f %%); without: %.3f ms +%.3f ms (+%.1f %%)\n",
        shotChain, shotExtra, 100 * shotExtra / shotChain, emptyChainMs, emptyExtraMs,
        100 * emptyExtraMs / emptyChainMs);
  }
  if (angle != 0 || lens != 0) {
    std::printf("camera turned by %g degrees, lens moving the outer ring in by %g %%\n", angle,
                100 * lens);
  }
  std::printf(
      "geometry: %d of %d faces refused, angle error max %.2f deg, %.1f ms per face (%.1f ms "
      "CPU)\n",
      refused, calibrations, angleError, ms(geometryTime) / std::max(1, calibrations),
      geometryCpu / std::max(1, calibrations));
  // Both are means over all faces of a whole detectCenter call. 4 ms standard and 5 ms precise
  // would print as +25 %.
  const double centreMs = ms(centreChain) / calibrations, markMs = ms(markRefine) / calibrations;
  std::printf("calibration: centre detection %.3f ms, with mark refinement %.3f ms (+%.1f %%)\n",
              centreMs, markMs, 100 * (markMs - centreMs) / centreMs);
  return 0;
}
