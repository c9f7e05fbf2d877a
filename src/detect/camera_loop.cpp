#include "detect/camera_loop.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <thread>
#include <vector>

#include "detect/allocator.h"
#include "detect/refine.h"
#include "detect/scoring.h"

namespace brevakt::detect {
namespace {

#if defined(__SANITIZE_THREAD__)
// OpenCV's thread pool synchronises inside the uninstrumented TBB, which ThreadSanitizer would
// report as races on every image buffer: in such builds OpenCV works on the calling thread.
[[maybe_unused]] const bool kOpenCVOnCallingThread = (cv::setNumThreads(0), true);
#endif

std::int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Whether path exists; fails when it cannot be told (a reason other than its absence).
common::Result<bool> statFile(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  const int err = errno;
  if (err == ENOENT) return false;
  return common::Fail(std::strerror(err), err);
}

}  // namespace

void hitMask(const cv::Mat& frame, cv::Mat& grey, cv::Mat& mask) {
  static const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
  cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
  cv::threshold(grey, mask, 160, 255, cv::THRESH_BINARY);
  cv::dilate(mask, mask, kernel);
}

std::vector<cv::Vec3f> findSpots(const cv::Mat& mask, int minRadius, int maxRadius) {
  std::vector<cv::Vec3f> circles;
  cv::HoughCircles(mask, circles, cv::HOUGH_GRADIENT, 1, mask.rows / 8, 75, 10, minRadius,
                   maxRadius);
  return circles;
}

std::optional<cv::Point2f> checkResult(const cv::Mat& thresholded, int minRadius, int maxRadius,
                                       float centerX, float centerY, float* radius) {
  const std::vector<cv::Vec3f> circles = findSpots(thresholded, minRadius, maxRadius);
  if (circles.empty()) {
    spdlog::info("On target Empty!! {}!", unixMillis());
    return std::nullopt;
  }
  // The nearest circle wins however far it lies: a centre lost by a failed calibration must not
  // turn a distant spot into a hit at the centre.
  float best = std::numeric_limits<float>::infinity();
  cv::Point2f hit;
  for (const auto& c : circles) {
    const float d = checkDistance(c[0], c[1], centerX, centerY);
    if (d < best) {
      best = d;
      hit = {c[0], c[1]};
      if (radius) *radius = c[2];
    }
  }
  return hit;
}

CameraLoop::CameraLoop(Settings settings, SharedCapture& capture, Opener open,
                       DetectionFiles& files, CenterDetection& center, Calibration& calibration,
                       HitDispatch& dispatch, PopShotEvent pop,
                       cache::Cache<resultPoint>& shotCache, ImageWriter* writer,
                       std::function<void()> cameraFault, common::Fatal fatal,
                       VerificationPictures* pictures)
    : settings_(std::move(settings)),
      capture_(capture),
      open_(std::move(open)),
      files_(files),
      center_(center),
      calibration_(calibration),
      dispatch_(dispatch),
      pop_(std::move(pop)),
      shotCache_(shotCache),
      writer_(writer),
      cameraFault_(std::move(cameraFault)),
      fatal_(std::move(fatal)),
      pictures_(writer ? pictures : nullptr) {}

bool CameraLoop::start() {
  const int device = settings_.deviceId;
  auto source = open_();
  if (!source || !*source) {
    openDevice = false;
    if (!source && !source.error().message.empty()) spdlog::error("{}", source.error().message);
    cameraFault_();
    spdlog::info("Error opening video capture device: {}", device);
    return false;
  }
  capture_.reset(std::move(*source));

  width = capture_.get(cv::CAP_PROP_FRAME_WIDTH);
  height = capture_.get(cv::CAP_PROP_FRAME_HEIGHT);
  spdlog::info("Capture Frame：{} x {}", width.load(), height.load());
  // A camera already delivering the target width or height is left at its size.
  const double targetWidth = settings_.targetWidth;
  const double targetHeight = settings_.targetHeight;
  if (width != targetWidth && height != targetHeight) {
    capture_.set(cv::CAP_PROP_FRAME_WIDTH, targetWidth);
    capture_.set(cv::CAP_PROP_FRAME_HEIGHT, targetHeight);
    spdlog::info("Set Capture Frame to：{} x {}", targetWidth, targetHeight);
    width = capture_.get(cv::CAP_PROP_FRAME_WIDTH);
    height = capture_.get(cv::CAP_PROP_FRAME_HEIGHT);
    spdlog::info("Set Capture Frame Result：{} x {}", width.load(), height.load());
    if (width != targetWidth && height != targetHeight) {
      cameraFault_();
      spdlog::info("Capture Frame Not The Target: {} x {}", width.load(), height.load());
      return false;
    }
    cv::Mat test;
    if (!capture_.read(test) || test.empty()) {
      cameraFault_();
      spdlog::info("Capture Frame Empty!");
      return false;
    }
  }
  capture_.set(cv::CAP_PROP_BUFFERSIZE, 1);

  if (auto converted = files_.convertLegacyCenterFile(); !converted) {
    fatal_(converted.error().message, 1);
    return false;
  }
  const auto centerFile = settings_.workDir / kCenterFile;
  const auto centerExists = statFile(centerFile);
  if (!centerExists) {
    spdlog::error("stat file {} fail {}", kCenterFile, centerExists.error().message);
    return false;
  }
  // An unreadable calibration is set aside and made again from the camera: the target never
  // scores against a centre it did not find.
  bool calibrate = !*centerExists;
  if (*centerExists) {
    if (auto parsed = files_.parseCenterFileJSON(); !parsed) {
      files_.setAside(kCenterFile, parsed.error().message);
      calibrate = true;
    }
  }
  if (calibrate) center_.createCenterFile(capture_, device);
  const auto shotFile = settings_.workDir / kShotFile;
  const auto shotExists = statFile(shotFile);
  if (!shotExists) {
    spdlog::error("stat file {} fail {}", kShotFile, shotExists.error().message);
    return false;
  }
  bool createShot = !*shotExists;
  if (*shotExists) {
    if (auto parsed = files_.parseShotFile(); !parsed) {
      files_.setAside(kShotFile, parsed.error().message);
      createShot = true;
    }
  }
  if (createShot) files_.createShotFile();
  spdlog::info("Start reading device: {}", device);
  return true;
}

void CameraLoop::cameraMain(std::stop_token stop) {
  if (!start()) return;
  returnFreedMemory();
  cv::Mat frame;
  while (!stopCamera && !stop.stop_requested()) {
    const std::optional<ShotEvent> event = pop_();
    // A frame is read in every pass, so that the one buffered frame stays fresh; an event taken
    // in a pass whose read fails is dropped and its gun's wait runs out.
    if (!capture_.read(frame) || frame.empty() || !event) {
      std::this_thread::sleep_for(settings_.idleWait);
      continue;
    }
    serve(*event, frame);
  }
  frame.release();
  grey_.release();
  thresholded_.release();
  capture_.release();
}

void CameraLoop::serve(const ShotEvent& event, cv::Mat& frame) {
  const std::string key = shotKey(event);
  int emptySearches = 0;
  for (int i = 0;;) {
    if (const auto cached = shotCache_.Get(key)) {
      dispatch_.repeated(event, *cached);
      return;
    }
    if (i >= settings_.captureImageCount) return;  // given up without a result

    hitMask(frame, grey_, thresholded_);
    const float cx = calibration_.centerPointX, cy = calibration_.centerPointY;
    const int shotMax = static_cast<int>(files_.config.ShotMax);
    float spotRadius = 0;
    const int shotMin = static_cast<int>(files_.config.ShotMin);
    auto hit = checkResult(thresholded_, shotMin, shotMax, cx, cy, &spotRadius);
    hit = scoredHit(hit, grey_, thresholded_, shotMin, shotMax, cx, cy, center_.precise(),
                    &spotRadius);
    // A scored shot's picture keeps a second reference to the frame: nothing writes into its
    // pixels once it is handed over, and it moves on to the writer's task with the picture's job,
    // so that the frame is freed there and not here while the writer may still read it.
    cv::Mat examined;
    if (hit && pictures_ && pictures_->enabled()) examined = frame;
    handOver(settings_.savePath / ("Shotting-Evnet00" + std::to_string(i) + ".png"), frame);

    if (hit) {
      spdlog::debug("result: {} {}", hit->x, hit->y);
      const float d = checkDistance(hit->x, hit->y, cx, cy);
      spdlog::debug("Distance: {}", d);
      // The geometry drawn is the one the score comes from, read before a calibration can move it.
      PictureMarks marks{
          .hit = *hit,
          .spotRadius = spotRadius,
          .score = 0,
          .centerX = cx,
          .centerY = cy,
          .centerPoint = calibration_.centerPoint,
          .centerFrame = calibration_.centerFrame,
          .shotType = examined.empty() ? std::string() : calibration_.shotType.load()};
      marks.score = distanceToSocre(d, calibration_);
      // The picture's name goes out with the shot; the picture itself is drawn after the gun's
      // answer is filed, on the writer's task.
      const std::string picture =
          examined.empty()
              ? std::string()
              : pictures_->name(std::chrono::system_clock::now(), event.gunId, event.seq);
      dispatch_.scored(event, hit->x, hit->y, marks.score, picture);
      if (!picture.empty()) pictures_->queue(picture, std::move(examined), std::move(marks));
      capture_.read(frame);  // the frame after a hit may still show the moment of impact
      return;
    }
    if (emptySearches >= 4) {
      dispatch_.missed(event);
      return;
    }
    if (!capture_.read(frame) || frame.empty()) return;
    ++emptySearches;
    ++i;
  }
}

}  // namespace brevakt::detect
