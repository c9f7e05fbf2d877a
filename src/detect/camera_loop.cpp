#include "detect/camera_loop.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <thread>
#include <vector>

#include "common/files.h"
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

SceneSample sampleScene(const cv::Mat& frame, cv::Mat& small, cv::Mat& grey, cv::Mat& mask) {
  SceneSample sample;
  // FNV-1a over every eighth row: a camera's noise changes nearly every byte, so this tells a
  // repeated frame from a new one at a small part of the cost of the whole.
  std::uint64_t h = 1469598103934665603ull;
  const std::size_t words = frame.cols * frame.elemSize() / sizeof(std::uint64_t);
  for (int y = 0; y < frame.rows; y += 8) {
    const std::uint8_t* row = frame.ptr<std::uint8_t>(y);
    for (std::size_t i = 0; i < words; ++i) {
      std::uint64_t word;
      std::memcpy(&word, row + i * sizeof word, sizeof word);  // rows need not be aligned
      h = (h ^ word) * 1099511628211ull;
    }
  }
  sample.hash = h;

  cv::resize(frame, small, cv::Size(frame.cols / kSceneScale, frame.rows / kSceneScale), 0, 0,
             cv::INTER_AREA);
  if (small.channels() == 3) {
    cv::cvtColor(small, grey, cv::COLOR_BGR2GRAY);
  } else {
    small.copyTo(grey);
  }
  double maxLevel = 0;
  cv::minMaxLoc(grey, nullptr, &maxLevel);
  sample.black = maxLevel <= 12;
  const double pixels = static_cast<double>(grey.total());
  cv::threshold(grey, mask, 38, 255, cv::THRESH_BINARY);
  sample.lit = cv::countNonZero(mask) / pixels;
  cv::threshold(grey, mask, 160, 255, cv::THRESH_BINARY);
  sample.over = cv::countNonZero(mask) / pixels;
  if (sample.over > 0 && sample.over < 0.2) {
    cv::Mat labels, stats, centroids;
    const int n = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S);
    for (int i = 1; i < n; ++i) {
      // Two pixels of the quarter frame: a spot of about 3 px radius or more.
      if (stats.at<int>(i, cv::CC_STAT_AREA) < 2) continue;
      sample.spots.emplace_back(
          static_cast<float>((centroids.at<double>(i, 0) + 0.5) * kSceneScale),
          static_cast<float>((centroids.at<double>(i, 1) + 0.5) * kSceneScale));
    }
  }
  return sample;
}

void eraseSpots(cv::Mat& mask, const std::vector<cv::Point2f>& spots) {
  for (const auto& s : spots) {
    // The centroid of a quarter-size blob lies within a few pixels of a lit pixel of the blob.
    const int cx = static_cast<int>(s.x), cy = static_cast<int>(s.y);
    bool erased = false;
    for (int r = 0; r <= 2 * kSceneScale && !erased; ++r) {
      for (int dy = -r; dy <= r && !erased; ++dy) {
        for (int dx = -r; dx <= r && !erased; ++dx) {
          if (std::max(std::abs(dx), std::abs(dy)) != r) continue;
          const int x = cx + dx, y = cy + dy;
          if (x < 0 || y < 0 || x >= mask.cols || y >= mask.rows) continue;
          if (mask.at<std::uint8_t>(y, x) == 0) continue;
          cv::floodFill(mask, cv::Point(x, y), cv::Scalar(0));
          erased = true;
        }
      }
    }
  }
}

CameraLoop::CameraLoop(Settings settings, SharedCapture& capture, Opener open,
                       DetectionFiles& files, CenterDetection& center, Calibration& calibration,
                       HitDispatch& dispatch, PopShotEvent pop,
                       cache::Cache<resultPoint>& shotCache, ImageWriter* writer,
                       common::Fatal fatal, VerificationPictures* pictures)
    : health(common::Clock::System(), settings.healthInterval),
      settings_(std::move(settings)),
      capture_(capture),
      open_(std::move(open)),
      files_(files),
      center_(center),
      calibration_(calibration),
      dispatch_(dispatch),
      pop_(std::move(pop)),
      shotCache_(shotCache),
      writer_(writer),
      fatal_(std::move(fatal)),
      pictures_(writer ? pictures : nullptr) {}

std::chrono::milliseconds CameraLoop::retryDelay() const {
  std::chrono::milliseconds delay = settings_.retryFirst;
  for (int i = 1; i < faultRun_ && delay < settings_.retryMax; ++i) delay *= 2;
  delay = std::min(delay, settings_.retryMax);
  for (int i = settings_.retriesAtMax; i < faultRun_ && delay < settings_.retryFailingMax; ++i) {
    delay *= 2;
  }
  return std::min(delay, std::max(settings_.retryMax, settings_.retryFailingMax));
}

bool CameraLoop::openCamera() {
  const int device = settings_.deviceId;
  // The lines that tell why a camera failed are written when the reason changes, not for every
  // try; the state's change is logged as well.
  auto failed = [&](std::string_view cause, auto&& logLine) {
    if (lastFailure_ != cause) logLine();
    lastFailure_ = cause;
    health.setCamera(CameraState::Lost, cause);
    cameraState_ = CameraState::Lost;
  };
  auto source = open_();
  if (!source || !*source) {
    openDevice = false;
    const std::string reason = !source ? source.error().message : std::string();
    failed("cannot be opened", [&] {
      if (!reason.empty()) spdlog::error("{}", reason);
      spdlog::info("Error opening video capture device: {}", device);
    });
    return false;
  }
  capture_.reset(std::move(*source));

  // Reopening a camera that keeps failing tells its size once, not at every try.
  const bool tell = logOpen_;
  logOpen_ = false;
  width = capture_.get(cv::CAP_PROP_FRAME_WIDTH);
  height = capture_.get(cv::CAP_PROP_FRAME_HEIGHT);
  if (tell) spdlog::info("Capture Frame：{} x {}", width.load(), height.load());
  // A camera already delivering the target width or height is left at its size.
  const double targetWidth = settings_.targetWidth;
  const double targetHeight = settings_.targetHeight;
  if (width != targetWidth && height != targetHeight) {
    capture_.set(cv::CAP_PROP_FRAME_WIDTH, targetWidth);
    capture_.set(cv::CAP_PROP_FRAME_HEIGHT, targetHeight);
    if (tell) spdlog::info("Set Capture Frame to：{} x {}", targetWidth, targetHeight);
    width = capture_.get(cv::CAP_PROP_FRAME_WIDTH);
    height = capture_.get(cv::CAP_PROP_FRAME_HEIGHT);
    if (tell) spdlog::info("Set Capture Frame Result：{} x {}", width.load(), height.load());
    if (width != targetWidth && height != targetHeight) {
      capture_.release();
      failed("frame size cannot be set", [&] {
        spdlog::info("Capture Frame Not The Target: {} x {}", width.load(), height.load());
      });
      return false;
    }
    cv::Mat test;
    if (!capture_.read(test) || test.empty()) {
      capture_.release();
      failed("test frame empty", [] { spdlog::info("Capture Frame Empty!"); });
      return false;
    }
  }
  capture_.set(cv::CAP_PROP_BUFFERSIZE, 1);
  openDevice = true;
  live_ = capture_.live();
  health.setOpened(static_cast<int>(width.load()), static_cast<int>(height.load()));
  return true;
}

bool CameraLoop::loadFiles() {
  const int device = settings_.deviceId;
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
  bool recalibrate = !*centerExists;
  if (*centerExists) {
    if (auto parsed = files_.parseCenterFileJSON(); !parsed) {
      files_.setAside(kCenterFile, parsed.error().message);
      health.setAside(kCenterFile);
      recalibrate = true;
    } else {
      loadCalibratedSize();
    }
  }
  if (recalibrate) {
    if (auto made = calibrate(); !made)
      spdlog::error("calibration failed: {}", made.error().message);
  }
  center_.loadGeometry(width, height);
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
      health.setAside(kShotFile);
      createShot = true;
    }
  }
  // A failed write is printed; the defaults hold for this run.
  if (createShot) static_cast<void>(files_.createShotFile());
  spdlog::info("Start reading device: {}", device);
  return true;
}

void CameraLoop::loadCalibratedSize() {
  std::ifstream in(settings_.workDir / settings_.calibratedSizeFile);
  if (in) {
    const auto doc = nlohmann::json::parse(in, nullptr, false);
    if (doc.is_object() && doc.value("width", 0) > 0 && doc.value("height", 0) > 0) {
      calibratedWidth_ = doc.value("width", 0);
      calibratedHeight_ = doc.value("height", 0);
      return;
    }
  }
  // A calibration made before its size was kept: made with the camera that is here now.
  storeCalibratedSize(static_cast<int>(width.load()), static_cast<int>(height.load()));
}

void CameraLoop::storeCalibratedSize(int w, int h) {
  if (w <= 0 || h <= 0) return;
  calibratedWidth_ = w;
  calibratedHeight_ = h;
  const nlohmann::json doc{{"height", h}, {"width", w}};
  if (auto written = common::writeFileAtomically(settings_.workDir / settings_.calibratedSizeFile,
                                                 doc.dump() + "\n");
      !written) {
    spdlog::error("{}", written.error().message);
  }
}

common::Status CameraLoop::calibrate() {
  auto made = center_.createCenterFile(capture_, settings_.deviceId);
  if (made && calibration_.centerPointX.load() != 0) {
    storeCalibratedSize(static_cast<int>(width.load()), static_cast<int>(height.load()));
  }
  return made;
}

common::Status CameraLoop::calibrateWithPattern() {
  return center_.calibrateWithPattern(capture_, settings_.deviceId);
}

CameraState CameraLoop::usableState() const {
  const int cw = calibratedWidth_.load(), ch = calibratedHeight_.load();
  if (cw > 0 && ch > 0 &&
      (cw != static_cast<int>(width.load()) || ch != static_cast<int>(height.load()))) {
    return CameraState::WrongSize;
  }
  return CameraState::Ok;
}

bool CameraLoop::readFrame(cv::Mat& frame) {
  const auto begun = Steady::now();
  readStarted_ = begun.time_since_epoch().count();
  const bool ok = capture_.read(frame) && !frame.empty();
  readStarted_ = 0;
  const auto now = Steady::now();
  if (now - begun >= settings_.noFrame) hungRead_ = true;
  if (ok) {
    failingSince_.reset();
    faultRun_ = 0;
    logOpen_ = true;
    lastFailure_.clear();
  } else if (!failingSince_) {
    failingSince_ = now;
  }
  return ok;
}

void CameraLoop::fault(CameraState state, std::string_view cause) {
  cameraState_ = state;
  health.setCamera(state, cause);
  capture_.release();
  hungRead_ = false;
  failingSince_.reset();
  blackSince_.reset();
  sameSince_.reset();
  spots_.clear();
  standing_.clear();
  ++faultRun_;
  nextTry_ = Steady::now() + retryDelay();
}

void CameraLoop::journalUnseen(const ShotEvent& event, std::string_view cause) {
  dispatch_.unseen(event, std::string(cause));
}

void CameraLoop::beat() {
  if (!settings_.alive) return;
  const auto now = Steady::now();
  if (now - lastBeat_ < std::chrono::milliseconds(200)) return;
  lastBeat_ = now;
  settings_.alive();
}

void CameraLoop::watchReads(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any wake;
  std::unique_lock lock(m);
  while (!stop.stop_requested()) {
    wake.wait_for(lock, stop, settings_.watchInterval, [] { return false; });
    const Steady::rep started = readStarted_.load();
    if (started != 0 &&
        Steady::now() - Steady::time_point(Steady::duration(started)) >= settings_.noFrame) {
      health.setCamera(CameraState::Frozen, "no new frame");
    }
    health.tick();
  }
}

void CameraLoop::idleCheck(const cv::Mat& frame, Steady::time_point now) {
  if (now - lastScene_ < settings_.sceneInterval) return;
  lastScene_ = now;
  const SceneSample sample = sampleScene(frame, small_, smallGrey_, smallMask_);

  if (sample.black) {
    if (!blackSince_) {
      blackSince_ = now;
    } else if (now - *blackSince_ >= settings_.black) {
      fault(CameraState::Lost, "black frames");
      return;
    }
  } else {
    blackSince_.reset();
  }
  if (live_) {
    if (!sameSince_ || sample.hash != lastHash_) {
      sameSince_ = now;
      lastHash_ = sample.hash;
    } else if (now - *sameSince_ >= settings_.identical) {
      fault(CameraState::Frozen, "identical frames");
      return;
    }
  }

  std::vector<Tracked> tracked;
  bool standing = false;
  for (const auto& at : sample.spots) {
    Tracked t{at, now};
    for (const auto& old : spots_) {
      if (std::abs(old.at.x - at.x) <= 2 * kSceneScale &&
          std::abs(old.at.y - at.y) <= 2 * kSceneScale) {
        t.since = old.since;
        break;
      }
    }
    standing = standing || now - t.since >= settings_.brightSpot;
    tracked.push_back(t);
  }
  spots_ = std::move(tracked);
  standing_ = sample.spots;

  SceneState scene = SceneState::Ok;
  if (sample.over >= settings_.overExposed) {
    scene = SceneState::OverExposed;
  } else if (sample.lit < settings_.darkBelow) {
    scene = SceneState::Dark;
  } else if (standing) {
    scene = SceneState::BrightSpot;
  }
  health.setScene(scene);
}

void CameraLoop::cameraMain(std::stop_token stop) {
  // A read stuck inside the camera's driver cannot be interrupted, nor seen from this thread;
  // the watch sees it and shows the camera frozen, and publishes changes held back meanwhile.
  std::jthread watch([this](std::stop_token s) { watchReads(s); });
  auto stopped = [&] { return stopCamera.load() || stop.stop_requested(); };
  bool filesLoaded = false;
  bool wasPresent = true;
  cv::Mat frame;
  while (!stopped()) {
    beat();
    if (!capture_.opened()) {
      const auto now = Steady::now();
      if (nextTry_ && now < *nextTry_) {
        // Shots while the camera cannot be used get no result, as when a frame cannot be read;
        // the journal keeps why.
        while (const auto event = pop_()) {
          journalUnseen(*event, cameraStateName(cameraState_));
        }
        std::this_thread::sleep_for(settings_.idleWait);
        continue;
      }
      if (settings_.present && !settings_.present()) {
        constexpr std::string_view kAbsent = "no camera device";
        if (lastFailure_ != kAbsent) {
          spdlog::info("Error opening video capture device: {}", settings_.deviceId);
        }
        lastFailure_ = kAbsent;
        health.setCamera(CameraState::Lost, kAbsent);
        openDevice = false;
        cameraState_ = CameraState::Lost;
        wasPresent = false;
        nextTry_ = now + settings_.retryFirst;  // a look costs nothing
        continue;
      }
      if (!wasPresent) faultRun_ = 0;  // a camera that has just come: tried at once, then anew
      wasPresent = true;
      if (!openCamera()) {
        ++faultRun_;
        nextTry_ = Steady::now() + retryDelay();
        continue;
      }
      nextTry_.reset();
      if (!filesLoaded) {
        if (!loadFiles()) break;
        filesLoaded = true;
        returnFreedMemory();
      }
      lastScene_ = {};
      continue;  // the camera is fine once it has delivered a frame
    }

    const std::optional<ShotEvent> event = pop_();
    // A frame is read in every pass, so that the one buffered frame stays fresh; an event taken
    // in a pass whose read fails gets no result, and its gun's wait runs out.
    const bool read = readFrame(frame);
    if (hungRead_) {
      if (event) journalUnseen(*event, "frozen");
      fault(CameraState::Frozen, "no new frame");
      continue;
    }
    if (!read) {
      if (event) journalUnseen(*event, "no_frame");
      if (failingSince_ && Steady::now() - *failingSince_ >= settings_.noFrame) {
        fault(CameraState::Lost, "reads fail");
        continue;
      }
      std::this_thread::sleep_for(settings_.idleWait);
      continue;
    }
    // Also after the watch showed a read that hung and came back, or a calibration of the size.
    cameraState_ = usableState();
    health.setCamera(cameraState_);
    if (!event) {
      idleCheck(frame, Steady::now());
      std::this_thread::sleep_for(settings_.idleWait);
      continue;
    }
    serve(*event, frame);
  }
  watch.request_stop();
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
    // A spot that was there before the shot is not its hit (a glint, a lamp): precise scoring
    // looks only at what is new. The standard search stays as it always was.
    if (center_.precise() && !standing_.empty()) eraseSpots(thresholded_, standing_);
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
      // Precise scoring measures on the face when the calibration measured how the camera sees it.
      const auto geometry = center_.precise() ? calibration_.geometry.get() : nullptr;
      const cv::Point2f at = scoringPoint(geometry.get(), *hit, cx, cy);
      const float d = checkDistance(at.x, at.y, cx, cy);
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
      dispatch_.scored(event, at.x, at.y, marks.score, picture);
      if (!picture.empty()) pictures_->queue(picture, std::move(examined), std::move(marks));
      readFrame(frame);  // the frame after a hit may still show the moment of impact
      return;
    }
    if (emptySearches >= 4) {
      dispatch_.missed(event);
      return;
    }
    if (!readFrame(frame)) return;
    ++emptySearches;
    ++i;
  }
}

}  // namespace brevakt::detect
