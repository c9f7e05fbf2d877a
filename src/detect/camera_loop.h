#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <opencv2/core.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/fatal.h"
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

// The one task that owns the camera: opens it and fixes its frame size, loads or creates the
// detection files, then serves shot events one at a time, looking for the bright spot of each hit
// in the next frames.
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
  };
  // Opens the capture, or fails with the reason it cannot be opened.
  using Opener = std::function<common::Result<std::unique_ptr<FrameSource>>()>;
  // The oldest queued shot event, or absent at once.
  using PopShotEvent = std::function<std::optional<ShotEvent>()>;

  CameraLoop(Settings settings, SharedCapture& capture, Opener open, DetectionFiles& files,
             CenterDetection& center, Calibration& calibration, HitDispatch& dispatch,
             PopShotEvent pop, cache::Cache<resultPoint>& shotCache, ImageWriter* writer,
             std::function<void()> cameraFault, common::Fatal fatal = {},
             VerificationPictures* pictures = nullptr);
  // writer may be null: then the examined frames are not written. fatal is told when the older
  // centre file exists but cannot be opened (status 1); the loop then ends. pictures may be null,
  // and is used only with a writer: each scored shot's picture is drawn from the frame handed to
  // the writer.

  // The task body; returns when the camera fails at start, when stopCamera is set or stop is
  // requested. Releases the capture when it ends after serving.
  void cameraMain(std::stop_token stop = {});

  // Read by the window header while the loop may still be opening the camera.
  std::atomic<bool> openDevice{true};
  std::atomic<double> width{0};
  std::atomic<double> height{0};
  // Set by the restart procedure: the loop ends within one pass.
  std::atomic<bool> stopCamera{false};

 private:
  bool start();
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
  std::function<void()> cameraFault_;
  common::Fatal fatal_;
  VerificationPictures* pictures_;
  cv::Mat grey_;
  cv::Mat thresholded_;
};

}  // namespace brevakt::detect
