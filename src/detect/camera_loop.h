#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <opencv2/core.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/fatal.h"
#include "detect/camera_health.h"
#include "detect/center.h"
#include "detect/hit_dispatch.h"
#include "detect/verification_pictures.h"

namespace brevakt::detect {

// Turns a BGR frame into the mask of bright spots: grey, threshold 160, one 3 x 3 dilation. Spots
// of light through the holes become white discs on black. grey and mask are reused between calls.
void hitMask(const cv::Mat& frame, cv::Mat& grey, cv::Mat& mask);

// Every circle of the mask within the radius limits, as OpenCV finds them.
std::vector<cv::Vec3f> findSpots(const cv::Mat& mask, int minRadius, int maxRadius);

// The hit search: the circle in the thresholded image nearest to the target centre, the first one
// on a tie; absent when there is no circle. radius, when given, receives that circle's radius.
std::optional<cv::Point2f> checkResult(const cv::Mat& thresholded, int minRadius, int maxRadius,
                                       float centerX, float centerY, float* radius = nullptr);

// What one look at an idle frame tells (sampleScene).
struct SceneSample {
  std::uint64_t hash = 0;  // of a part of the frame's bytes: equal for the very same frame
  bool black = false;      // nothing brighter than a dead sensor's dark
  double lit = 0;   // share of the frame brighter than the face threshold of the centre detection
  double over = 0;  // share brighter than the hit threshold
  std::vector<cv::Point2f> spots;  // bright spots the size of a hit or more, in frame pixels
};
inline constexpr int kSceneScale = 4;  // the sample is a quarter of the frame's width and height
// Looks at a BGR frame at a quarter of its size; small and grey are reused between calls.
SceneSample sampleScene(const cv::Mat& frame, cv::Mat& small, cv::Mat& grey, cv::Mat& mask);
// Removes from a hit mask the blobs that hold one of spots (a spot that was there before a shot
// cannot be its hit).
void eraseSpots(cv::Mat& mask, const std::vector<cv::Point2f>& spots);

// The one task that owns the camera: opens it and fixes its frame size, loads or creates the
// detection files, then serves shot events one at a time, looking for the bright spot of each hit
// in the next frames. No camera fault ends it: the capture is released, the fault shows in the
// camera's state (health) and the camera is opened again, for the life of the process.
class CameraLoop {
 public:
  struct Settings {
    int deviceId = 0;
    double targetWidth = 1280;
    double targetHeight = 800;
    int captureImageCount = 9;  // the most frames examined for one shot event
    std::chrono::milliseconds idleWait{30};
    std::filesystem::path workDir = ".";
    std::filesystem::path savePath = "/tmp/brevakt/";
    // Precise scoring at start: each hit's position, and the centre and radius of the aiming mark,
    // are refined to sub-pixel precision. CenterDetection::setPrecise switches it while running.
    bool precise = false;

    // Called at least once a second whenever the loop is not inside a frame read, also while it
    // waits to open a lost camera: a watchdog restarts a program whose loop stopped.
    std::function<void()> alive{};
    // A look at whether the camera is there to be opened (the device list); empty: always.
    std::function<bool()> present{};
    // The calibration's frame size, kept beside the centre file (relative to workDir).
    std::filesystem::path calibratedSizeFile = "camera_frame.json";

    // After a fault the camera is looked for retryFirst later and then every retryFirst while it
    // is absent; a camera that is there but fails to open is tried again at growing intervals of
    // at most retryMax, and after retriesAtMax such tries at most retryFailingMax apart.
    std::chrono::milliseconds retryFirst{1000};
    std::chrono::milliseconds retryMax{5000};
    int retriesAtMax = 8;
    std::chrono::milliseconds retryFailingMax{30000};
    // Reads that fail this long: lost; a read that has not returned for this long: frozen.
    std::chrono::milliseconds noFrame{2000};
    // A live camera delivering the very same frame this long: frozen (file cameras may repeat).
    std::chrono::milliseconds identical{10000};
    // Black frames this long: lost.
    std::chrono::milliseconds black{1000};
    // The scene is looked at at most this often, on idle frames only.
    std::chrono::milliseconds sceneInterval{1000};
    // A bright spot staying this long is a warning (a glint, a lamp, a torn face).
    std::chrono::milliseconds brightSpot{3000};
    // A frame with less than this share of it brighter than the face threshold is too dark; with
    // more than overExposed of it over the hit threshold it is over-exposed.
    double darkBelow = 0.25;
    double overExposed = 0.5;
    // The state changes at most this often; the watch looks at reads this often.
    std::chrono::milliseconds healthInterval{1000};
    std::chrono::milliseconds watchInterval{100};
  };
  // Opens the capture, or fails with the reason it cannot be opened.
  using Opener = std::function<common::Result<std::unique_ptr<FrameSource>>()>;
  // The oldest queued shot event, or absent at once.
  using PopShotEvent = std::function<std::optional<ShotEvent>()>;

  CameraLoop(Settings settings, SharedCapture& capture, Opener open, DetectionFiles& files,
             CenterDetection& center, Calibration& calibration, HitDispatch& dispatch,
             PopShotEvent pop, cache::Cache<resultPoint>& shotCache, ImageWriter* writer,
             common::Fatal fatal = {}, VerificationPictures* pictures = nullptr);
  // writer may be null: then the examined frames are not written. fatal is told when the older
  // centre file exists but cannot be opened (status 1); the loop then ends. pictures may be null,
  // and is used only with a writer: each scored shot's picture is drawn from the frame handed to
  // the writer.

  // The task body; returns when stopCamera is set or stop is requested (or a detection file's
  // status cannot be queried), releasing the capture.
  void cameraMain(std::stop_token stop = {});

  // Calibrates from the next frame (the calibration dialog, on its own thread); the frame size
  // it was made at becomes the calibrated size when a centre was found.
  common::Status calibrate();
  // Precise scoring: the view measured from the printed pattern held against the face.
  common::Status calibrateWithPattern();

  // The camera's and the scene's state: the header, the strip and the status message follow it.
  CameraHealth health;

  // False while the camera cannot be opened.
  std::atomic<bool> openDevice{true};
  std::atomic<double> width{0};
  std::atomic<double> height{0};
  // Set by the restart procedure: the loop ends within one pass.
  std::atomic<bool> stopCamera{false};

 private:
  using Steady = std::chrono::steady_clock;

  bool openCamera();
  // How long to wait before the next try after faultRun_ faults in a row.
  std::chrono::milliseconds retryDelay() const;
  bool loadFiles();
  bool readFrame(cv::Mat& frame);
  // A fault found by the loop: the capture goes, the state shows it, the camera is looked for
  // again retryFirst later.
  void fault(CameraState state, std::string_view cause);
  // The camera that delivers frames: ok, or wrong_size when its frame is not the calibration's.
  CameraState usableState() const;
  void idleCheck(const cv::Mat& frame, Steady::time_point now);
  void journalUnseen(const ShotEvent& event, std::string_view cause);
  void beat();
  void watchReads(std::stop_token stop);
  void loadCalibratedSize();
  void storeCalibratedSize(int width, int height);

  // The frame itself goes to the writer, without a copy; frame is left empty, so that the next
  // read fills a new image instead of the one being written.
  void handOver(const std::filesystem::path& path, cv::Mat& frame) {
    if (writer_) writer_->handOver(path, std::move(frame));
  }
  void serve(const ShotEvent& event, cv::Mat& frame);

  Settings settings_;
  SharedCapture& capture_;
  Opener open_;
  DetectionFiles& files_;
  CenterDetection& center_;
  Calibration& calibration_;
  HitDispatch& dispatch_;
  PopShotEvent pop_;
  cache::Cache<resultPoint>& shotCache_;
  ImageWriter* writer_;
  common::Fatal fatal_;
  VerificationPictures* pictures_;
  cv::Mat grey_;
  cv::Mat thresholded_;

  // Steady-clock ticks at which the read in progress began, 0 while none is: the watch's view.
  std::atomic<Steady::rep> readStarted_{0};
  // Set by calibrate() from another thread.
  std::atomic<int> calibratedWidth_{0};
  std::atomic<int> calibratedHeight_{0};

  // The loop's own.
  bool live_ = true;
  bool hungRead_ = false;
  std::optional<Steady::time_point> failingSince_;
  std::optional<Steady::time_point> blackSince_;
  std::optional<Steady::time_point> sameSince_;
  std::optional<Steady::time_point> nextTry_;
  Steady::time_point lastScene_{};
  Steady::time_point lastBeat_{};
  std::uint64_t lastHash_ = 0;
  struct Tracked {
    cv::Point2f at;
    Steady::time_point since;
  };
  std::vector<Tracked> spots_;
  std::vector<cv::Point2f> standing_;  // spots of the last idle look, for precise scoring
  cv::Mat small_, smallGrey_, smallMask_;
  CameraState cameraState_ = CameraState::Ok;
  int faultRun_ = 0;         // faults since the last frame read
  bool logOpen_ = true;      // the next opening logs the frame size
  std::string lastFailure_;  // the reason an opening last failed, logged when it changes
};

}  // namespace brevakt::detect
