#pragma once

#include <atomic>
#include <filesystem>
#include <opencv2/core.hpp>
#include <string>

#include "detect/calibration.h"
#include "detect/detection_files.h"
#include "detect/frame_source.h"
#include "detect/image_writer.h"
#include "shottings/values.h"

namespace brevakt::detect {

// Ring geometry from the mean radius of the aiming mark: rifle targets ("Rifle") have a central
// zone of R / 61 and rings ten times as wide; all others are pistol targets, R / 59.5 and sixteen.
struct RingGeometry {
  float centerPoint;
  float centerFrame;
};
RingGeometry ringGeometry(float meanRadius, const std::string& shotType);

// Radii of the ten rings drawn for inspection, innermost first.
float ringRadius(int j, const RingGeometry& g, bool rifle);

struct CenterFound {
  float x = 0;  // 0 and 0 when no aiming mark was found
  float y = 0;
  float frame = 0;  // centerFrame after the detection
};

// Finds the target centre: the dark round aiming mark in the 400 x 400 square at the middle of the
// frame. Runs from the camera loop's task at its start and from the user-interface thread when a
// calibration is confirmed.
class CenterDetection {
 public:
  struct Paths {
    std::filesystem::path workDir = ".";               // "white.jpg", "inverted_<i>.jpg"
    std::filesystem::path savePath = "/tmp/brevakt/";  // "outcenter.png", "out-center0101.png"
  };

  // writer may be null: then no image is written.
  CenterDetection(Calibration& calibration, DetectionFiles& files, shottings::Values& shared,
                  ImageWriter* writer, Paths paths);

  // Precise scoring: the centre and radius of the aiming mark are refined to sub-pixel precision
  // before the ring geometry is derived from them; off, the circle transform's values are used as
  // they are. May be switched from any thread; the next detection follows it.
  void setPrecise(bool on) { precise_ = on; }
  bool precise() const { return precise_; }

  // Finds the centre in an 8-bit grey frame and sets centerPoint and centerFrame when found.
  CenterFound detectCenter(const cv::Mat& grey);

  // Reads one frame from the capture and calibrates from it: the centre in memory, the centre text
  // and, when a centre was found, "o_center.json".
  void createCenterFile(SharedCapture& capture, int deviceId);

 private:
  void submit(const std::filesystem::path& path, const cv::Mat& image) {
    if (writer_) writer_->submit(path, image);
  }

  Calibration& calibration_;
  DetectionFiles& files_;
  shottings::Values& shared_;
  ImageWriter* writer_;
  Paths paths_;
  std::atomic<bool> precise_{false};
};

}  // namespace brevakt::detect
