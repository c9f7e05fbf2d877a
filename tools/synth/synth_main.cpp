// brevakt-synth: draws a synthetic target face with hits and writes its ground truth beside it.
#include <cstdio>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "synth/target_render.h"

namespace {

// Turns the command line into one Scene, then hands that same Scene first to render for the
// picture and then to groundTruth for the JSON, so the two describe the same target. Options may
// come in any order, and a repeated one overrides the earlier value, except that hits and specks
// accumulate. Checks that depend on the whole command line, namely the required output name and
// the default centre, wait until parsing has ended. Bad arguments and a failed picture write end
// the run through fail.
const char* const kUsage = R"(usage: brevakt-synth --out FILE.png [options]
Draws a backlit target face as the target's camera sees it and writes FILE.png and, beside it,
FILE.json with the ground truth (centre, mark radius, ring geometry, each hit's distance and its
rifle and pistol scores).
  --size WxH          frame size (default 1280x800)
  --center X,Y        target centre in pixels (default the frame's middle)
  --mark-radius R     radius of the dark aiming mark (default 122)
  --type Rifle|Pistol ring layout printed on the face (default Rifle)
  --hit X,Y[,R]       a hit at X,Y with spot radius R (default 18); repeat for more hits
  --noise SIGMA       Gaussian noise in grey levels (default 0)
  --blur K            Gaussian blur kernel size (default 0, none)
  --blur-sigma S      Gaussian blur by its standard deviation in pixels (default 0, none)
  --speck X,Y[,R]     a bright speck that is no hit, radius R (default 1); repeat for more
  --lit-border N      pixels of the lit box seen beyond the face's left and right edges
  --brightness B      scale of every grey level (default 1)
  --seed N            noise seed (default 1)
  --camera-angle DEG  the camera turned by DEG about the face's vertical axis (default 0)
  --focal F           the camera's focal length in pixels (default 1100)
  --lens SHARE        barrel lens: a point on the outer ring moves inwards by SHARE of its
                      radius (0.01 for 1 %; default 0, none)
)";

// Exits with status 2 and sends the usage to stderr, whereas --help prints it to stdout and
// returns 0. Since it never returns, callers go on without handling the bad case.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "brevakt-synth: %s\n%s", message.c_str(), kUsage);
  std::exit(2);
}

// Splits text at sep and parses each part as a double; the result holds between min and max
// numbers, so callers may index up to min - 1 unchecked.
std::vector<double> numbers(const std::string& text, const std::string& option, std::size_t min,
                            std::size_t max, char sep = ',') {
  std::vector<double> out;
  std::size_t pos = 0;
  // The bound includes text.size() so that an empty text or a trailing separator yields an empty
  // part and is refused. For "10,20" pos runs 0, 3, 6 and the loop ends after two parts; for "10,"
  // it reaches 3, the size, and the empty part fails.
  while (pos <= text.size()) {
    const std::size_t end = std::min(text.find(sep, pos), text.size());
    const std::string part = text.substr(pos, end - pos);
    char* stop = nullptr;
    const double v = std::strtod(part.c_str(), &stop);
    // strtod stops at the first character it can't use, so anything but the terminator there, as
    // in "12px", means the part is not wholly a number.
    if (part.empty() || *stop != '\0') fail("bad number \"" + part + "\" in " + option);
    out.push_back(v);
    pos = end + 1;
  }
  if (out.size() < min || out.size() > max) fail("wrong count of numbers in " + option);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  brevakt::synth::Scene scene;
  std::string out;
  bool centerGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Every option past this point takes a value, which is consumed whatever it starts with, so
    // negative coordinates such as -5,10 work.
    if (i + 1 >= argc) fail("missing value after " + arg);
    const std::string value = argv[++i];
    if (arg == "--out") {
      out = value;
    } else if (arg == "--size") {
      const auto v = numbers(value, arg, 2, 2, 'x');
      scene.width = static_cast<int>(v[0]);
      scene.height = static_cast<int>(v[1]);
      // Tested after the cast, so 0.5, which truncates to 0, is refused too.
      if (scene.width <= 0 || scene.height <= 0) fail("frame size must be positive");
    } else if (arg == "--center") {
      const auto v = numbers(value, arg, 2, 2);
      scene.centerX = static_cast<float>(v[0]);
      scene.centerY = static_cast<float>(v[1]);
      centerGiven = true;
    } else if (arg == "--mark-radius") {
      scene.markRadius = static_cast<float>(numbers(value, arg, 1, 1)[0]);
    } else if (arg == "--type") {
      // The match is exact because the drawing code compares with "Rifle" and treats any other
      // text as the pistol layout.
      if (value != "Rifle" && value != "Pistol") fail("--type is Rifle or Pistol");
      scene.shotType = value;
    } else if (arg == "--hit") {
      const auto v = numbers(value, arg, 2, 3);
      scene.hits.push_back({static_cast<float>(v[0]), static_cast<float>(v[1]),
                            v.size() > 2 ? static_cast<float>(v[2]) : 18.0f});
    } else if (arg == "--noise") {
      scene.noiseSigma = numbers(value, arg, 1, 1)[0];
    } else if (arg == "--blur") {
      // The fraction is dropped. render skips the blur for 0 and 1 and raises an even size to the
      // next odd one, so 4 blurs with a 5 x 5 kernel.
      scene.blur = static_cast<int>(numbers(value, arg, 1, 1)[0]);
    } else if (arg == "--blur-sigma") {
      scene.blurSigma = numbers(value, arg, 1, 1)[0];
    } else if (arg == "--speck") {
      const auto v = numbers(value, arg, 2, 3);
      // Specks are drawn in the same grey as hits but are left out of the ground truth.
      scene.specks.push_back({static_cast<float>(v[0]), static_cast<float>(v[1]),
                              v.size() > 2 ? static_cast<float>(v[2]) : 1.0f});
    } else if (arg == "--lit-border") {
      scene.litBorder = static_cast<int>(numbers(value, arg, 1, 1)[0]);
    } else if (arg == "--brightness") {
      scene.brightness = numbers(value, arg, 1, 1)[0];
    } else if (arg == "--camera-angle") {
      // A nonzero angle or lens share makes render draw through the camera model and adds the seen
      // positions to the JSON; --center and --hit stay straight-on face coordinates.
      scene.cameraAngle = numbers(value, arg, 1, 1)[0];
    } else if (arg == "--focal") {
      scene.focal = numbers(value, arg, 1, 1)[0];
      // Written as a negation so that "nan", which strtod accepts, is refused along with zero and
      // negatives; faceHomography divides by this value.
      if (!(scene.focal > 0)) fail("--focal must be positive");
    } else if (arg == "--lens") {
      scene.lensShrink = numbers(value, arg, 1, 1)[0];
    } else if (arg == "--seed") {
      scene.seed = static_cast<std::uint64_t>(numbers(value, arg, 1, 1)[0]);
    } else {
      fail("unknown option " + arg);
    }
  }
  if (out.empty()) fail("--out is required");
  // Done after the loop so that a --size given anywhere counts; 1280x800 gives 640,400.
  if (!centerGiven) {
    scene.centerX = static_cast<float>(scene.width / 2);
    scene.centerY = static_cast<float>(scene.height / 2);
  }
  if (!cv::imwrite(out, brevakt::synth::render(scene))) fail("cannot write " + out);
  std::string jsonPath = out;
  const auto dot = jsonPath.find_last_of('.');
  jsonPath = (dot == std::string::npos ? jsonPath : jsonPath.substr(0, dot)) + ".json";
  // The temporary stream closes at the end of this statement, so the JSON is written out before
  // its path is printed.
  std::ofstream(jsonPath) << brevakt::synth::groundTruth(scene).dump(2) << '\n';
  std::printf("%s\n%s\n", out.c_str(), jsonPath.c_str());
  return 0;
}
