// brevakt-detect: runs the target's centre detection and hit search on image files, prints what
// the target would score, and draws the rings and hits on a picture for an operator to check.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "detect/allocator.h"
#include "detect/camera_loop.h"
#include "detect/center.h"
#include "detect/refine.h"
#include "detect/scoring.h"

namespace {

// Printed to stdout with exit status 0 for --help, and to stderr after the message with status 2
// by fail(). The defaults quoted here are plain text, so a change to the initial values in main()
// needs a change here too.
const char* const kUsage = R"(usage: brevakt-detect [options] CALIBRATION.png [SHOT.png...]
Finds the target centre in the first image as the target's calibration does, then looks for hits
in every image (the first one included) as the camera loop does, and prints centre, rings, each hit
with its distance and score. Writes an annotated copy of the last image.
  --type Rifle|Pistol       shot type of the target face (default Rifle)
  --center-min N, --center-max N   radius limits of the aiming mark (default 80, 200)
  --shot-min N, --shot-max N       radius limits of a hit spot (default 5, 110)
  --precise                 precise scoring: the aiming mark and each hit refined to sub-pixel
                            precision (falls back to the values found when it cannot be trusted);
                            a bright spot the circle search misses is still taken as the hit
  --out FILE                annotated picture (default detect-annotated.png)
  --save-dir DIR            also write the images the target writes while detecting
)";

// Marked noreturn, so callers such as number() need no fallback value after a bad argument. It
// leaves through std::exit, which does not run the destructors of main()'s local objects.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "brevakt-detect: %s\n%s", message.c_str(), kUsage);
  std::exit(2);
}

// Accepts a whole decimal number of zero or more. strtol stops at the first character it cannot
// use, so "80px" leaves end on the 'p' and is refused; an empty value leaves end on the terminator
// and needs its own test.
long number(const std::string& option, const std::string& value) {
  char* end = nullptr;
  const long v = std::strtol(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || v < 0) fail("bad value \"" + value + "\" for " + option);
  return v;
}

// Works from cal alone, so centre and ring sizes must be in place before the call. A pistol edge
// lies at k * centerFrame; otherwise centerPoint is the innermost edge and the rest follow at
// steps of centerFrame. With centerPoint 3 and centerFrame 10, k = 0, 1 and 10 give radii 3, 13
// and 103.
void drawRings(cv::Mat& img, const brevakt::detect::Calibration& cal) {
  const cv::Point2f c(cal.centerPointX, cal.centerPointY);
  const bool pistol = cal.shotType.load() == "Pistol";
  const float point = cal.centerPoint, frame = cal.centerFrame;
  for (int k = pistol ? 1 : 0; k <= 10; ++k) {
    // Outer edges of the scoring zones: the 10.9 zone, then rings 10 down to 1.
    const float r = pistol ? static_cast<float>(k) * frame : point + static_cast<float>(k) * frame;
    // The final argument, 4, tells OpenCV that centre and radius carry four fractional bits, hence
    // the factor 16: 100.25 is passed as 1604. The circle keeps its sub-pixel place instead of
    // snapping to whole pixels.
    cv::circle(img, cv::Point(cvRound(c.x * 16), cvRound(c.y * 16)), cvRound(r * 16),
               cv::Scalar(0, 200, 0), 1, cv::LINE_AA, 4);
    // k counts outwards while ring numbers count inwards: k = 1 is ring 10 and k = 10 is ring 1.
    // The edge at k = 0 gets no number.
    if (k >= 1 && k <= 10) {
      const int ring = 11 - k;
      cv::putText(img, std::to_string(ring), cv::Point(cvRound(c.x + r - 14), cvRound(c.y - 3)),
                  cv::FONT_HERSHEY_SIMPLEX, 0.4, cv::Scalar(0, 200, 0), 1, cv::LINE_AA);
    }
  }
  cv::drawMarker(img, cv::Point(cvRound(c.x), cvRound(c.y)), cv::Scalar(255, 255, 0),
                 cv::MARKER_CROSS, 16, 1, cv::LINE_AA);
}

}  // namespace

// Reads all options before opening an image, so options and image names may be mixed in any order.
int main(int argc, char** argv) {
  brevakt::detect::tuneAllocatorForFrames();
  std::string type = "Rifle", out = "detect-annotated.png", saveDir;
  brevakt::detect::Config limits = brevakt::detect::kDefaultConfig;
  std::vector<std::string> images;
  bool precise = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--precise") {
      precise = true;
      continue;
    }
    // rfind with position 0 tests for the prefix only at the start. A name with a single dash,
    // other than -h, therefore counts as an image.
    if (arg.rfind("--", 0) != 0) {
      images.push_back(arg);
      continue;
    }
    // Options without a value were handled above, so whatever reaches this point must be followed
    // by one.
    if (i + 1 >= argc) fail("missing value after " + arg);
    const std::string value = argv[++i];
    if (arg == "--type") {
      if (value != "Rifle" && value != "Pistol") fail("--type is Rifle or Pistol");
      type = value;
    } else if (arg == "--center-min") {
      limits.CenterMin = number(arg, value);
    } else if (arg == "--center-max") {
      limits.CenterMax = number(arg, value);
    } else if (arg == "--shot-min") {
      limits.ShotMin = number(arg, value);
    } else if (arg == "--shot-max") {
      limits.ShotMax = number(arg, value);
    } else if (arg == "--out") {
      out = value;
    } else if (arg == "--save-dir") {
      saveDir = value;
    } else {
      fail("unknown option " + arg);
    }
  }
  if (images.empty()) fail("no image given");

  spdlog::set_level(spdlog::level::warn);  // the detection's own log lines are not the report
  brevakt::detect::Calibration cal;
  cal.shotType.store(type);
  brevakt::shottings::Values shared;
  std::ostringstream fileMessages;
  // Each object is declared after the ones passed to it. Locals are destroyed in reverse order, so
  // cal, shared and fileMessages outlive files and detection.
  brevakt::detect::DetectionFiles files(".", cal, shared, fileMessages);
  files.config = limits;
  std::unique_ptr<brevakt::detect::ImageWriter> writer;
  // Without --save-dir the writer stays null, and detection is given that null pointer.
  if (!saveDir.empty()) writer = std::make_unique<brevakt::detect::ImageWriter>();
  brevakt::detect::CenterDetection detection(cal, files, shared, writer.get(), {saveDir, saveDir});
  detection.setPrecise(precise);

  const cv::Mat first = cv::imread(images.front(), cv::IMREAD_COLOR);
  if (first.empty()) fail("cannot read image " + images.front());
  cv::Mat grey;
  cv::cvtColor(first, grey, cv::COLOR_BGR2GRAY);
  const brevakt::detect::CenterFound centre = detection.detectCenter(grey);
  // From here on cal holds the centre that the hit search, the distances, the printed offsets and
  // drawRings() all measure from.
  cal.centerPointX = centre.x;
  cal.centerPointY = centre.y;
  const bool rifle = type == "Rifle";
  // An x of 0 stands for "not found". The run goes on, so hits are still listed.
  if (centre.x == 0) {
    std::printf("centre: not found in %s (hits are measured from 0,0)\n", images.front().c_str());
  } else {
    std::printf("centre: %.2f, %.2f in %s (%dx%d)\n", centre.x, centre.y, images.front().c_str(),
                first.cols, first.rows);
    const float point = cal.centerPoint, frame = cal.centerFrame;
    // The mark radius is worked back from centerPoint: a value of 2 prints 122.0 for Rifle and
    // 119.0 for Pistol. fmt's "{}" gives the shortest digits that read back as the same float,
    // where %.2f would round.
    std::printf("rings: %s, aiming mark radius %.1f px, centerPoint %s, centerFrame %s\n",
                type.c_str(), point * (rifle ? 61.0f : 59.5f), fmt::format("{}", point).c_str(),
                fmt::format("{}", frame).c_str());
    if (rifle) {
      std::printf("       10.9 up to %.2f px, ring 10 up to %.2f px, ring 1 up to %.2f px\n", point,
                  point + frame, point + 10 * frame);
    } else {
      std::printf("       ring 10 below %.2f px, ring 1 below %.2f px\n", frame, 10 * frame);
    }
  }

  // Replaced on each pass, so after the loop it holds the last image. The check for an empty list
  // above ensures there is one.
  cv::Mat annotated;
  for (const std::string& path : images) {
    cv::Mat frame = cv::imread(path, cv::IMREAD_COLOR);
    if (frame.empty()) fail("cannot read image " + path);
    // Assigning a cv::Mat shares its pixels, so a clone is needed to keep the rings and labels out
    // of frame, which hitMask() reads next.
    annotated = frame.clone();
    cv::Mat mask;
    cv::Mat grey;
    brevakt::detect::hitMask(frame, grey, mask);
    // These spots only feed the listing and the picture; the hit itself is chosen by checkResult()
    // and scoredHit().
    const auto spots = brevakt::detect::findSpots(mask, static_cast<int>(limits.ShotMin),
                                                  static_cast<int>(limits.ShotMax));
    const int shotMin = static_cast<int>(limits.ShotMin),
              shotMax = static_cast<int>(limits.ShotMax);
    // Starts at 0 because a value above 0 after scoredHit() is read below as a hit taken from a
    // bright spot.
    float radius = 0;
    const auto found =
        brevakt::detect::checkResult(mask, shotMin, shotMax, cal.centerPointX, cal.centerPointY);
    const auto hit = brevakt::detect::scoredHit(
        found, grey, mask, shotMin, shotMax, cal.centerPointX, cal.centerPointY, precise, &radius);
    drawRings(annotated, cal);
    if (!hit) {
      std::printf("%s: no hit (miss: 1000)\n", path.c_str());
      continue;
    }
    // A hit taken from a bright spot that the circle search missed is listed with the circles.
    const bool fromSpot = !found || radius > 0;
    std::vector<cv::Vec3f> listed = spots;
    if (fromSpot) listed.emplace_back(hit->x, hit->y, radius);
    for (auto s : listed) {
      // Exact float comparison works for a bright spot because its entry was just built from the
      // same hit and radius. Otherwise the entry is matched on the position before refinement,
      // found, not on hit.
      const bool chosen = fromSpot ? s[0] == hit->x && s[1] == hit->y && s[2] == radius
                                   : s[0] == found->x && s[1] == found->y;
      if (chosen) {
        // Puts the refined position into the entry, so distance, score and drawn circle are those
        // of the scored hit. The radius stays as listed.
        s[0] = hit->x;
        s[1] = hit->y;
      }
      const float d =
          brevakt::detect::checkDistance(s[0], s[1], cal.centerPointX, cal.centerPointY);
      const float score = brevakt::detect::distanceToSocre(d, cal);
      // Only the picture shows "out" or one decimal; the printed line below gives the score value
      // in full.
      const std::string label =
          score == brevakt::detect::kScoreOutside ? "out" : fmt::format("{:.1f}", score);
      std::printf("%s: %s %.2f, %.2f  offset %.2f, %.2f  radius %.1f  distance %.2f px  score %s\n",
                  path.c_str(), chosen ? "HIT " : "spot", s[0], s[1], s[0] - cal.centerPointX,
                  s[1] - cal.centerPointY, s[2], d, fmt::format("{}", score).c_str());
      const cv::Scalar colour = chosen ? cv::Scalar(0, 0, 255) : cv::Scalar(0, 200, 255);
      cv::circle(annotated, cv::Point(cvRound(s[0] * 16), cvRound(s[1] * 16)), cvRound(s[2] * 16),
                 colour, 2, cv::LINE_AA, 4);
      cv::putText(annotated, label, cv::Point(cvRound(s[0] + s[2] + 4), cvRound(s[1] - s[2])),
                  cv::FONT_HERSHEY_SIMPLEX, 0.8, colour, 2, cv::LINE_AA);
    }
  }
  // Done before imwrite because a failure there ends the program through fail().
  if (writer) writer->flush();
  if (!cv::imwrite(out, annotated)) fail("cannot write " + out);
  std::printf("annotated: %s\n", out.c_str());
  return 0;
}
