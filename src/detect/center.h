#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>

#include "common/result.h"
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
  float frame = 0;   // centerFrame after the detection
  float radius = 0;  // of the aiming mark in the picture, when found
};

// What the last calibration with precise scoring made of the camera's view, for the operator.
struct GeometryReport {
  bool measured = false;  // a calibration with precise scoring ran
  bool trusted = false;   // its geometry is now in force
  bool kept = false;      // refused, and an earlier geometry stays in force
  double angle = 0;       // degrees
  double residual = 0;    // px
  std::string reason;     // why it was refused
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
  // and, when a centre was found, "o_center.json". Fails when the image work itself failed (a
  // frame it cannot handle); a closed camera or no centre found is no failure.
  common::Status createCenterFile(SharedCapture& capture, int deviceId);

  // Precise scoring on a face that shows too few ring lines: measures the geometry from a frame
  // of the printed pattern held flat against the face, and the aiming mark of the last
  // calibration on the bare face in this run. Refused (one line, the geometry in force kept) when
  // precise scoring is off, there was no such calibration, the pattern is not found, its fit is
  // off or it moved or a shot came while it was measured. Fails only when the image work itself
  // failed.
  common::Status calibrateWithPattern(SharedCapture& capture, int deviceId);

  // Puts a measured geometry in force: the centre becomes the picture of the face centre and the
  // ring geometry comes from the mark's radius on the face.
  void applyGeometry(std::shared_ptr<const FaceGeometry> geometry);
  // Reads the stored geometry at the camera loop's start and puts it in force when it belongs to
  // a frame of width x height and to the centre in force; otherwise one line says why, and
  // scoring stays straight-on. Quiet when the file does not exist or precise scoring is off.
  void loadGeometry(double width, double height);

  GeometryReport lastGeometryReport() const {
    std::lock_guard lock(reportMutex_);
    return report_;
  }

 private:
  // Precise calibration on the grey frame of a detection that found the mark; false when the
  // standard path is to go on (no geometry in force before, none trusted now).
  bool calibrateGeometry(SharedCapture& capture, const cv::Mat& grey, const CenterFound& found);
  // Puts a trusted measurement in force and stores it, or says why not and keeps the geometry in
  // force; true when a geometry is in force afterwards.
  bool settle(const GeometryMeasurement& m);
  void report(GeometryReport r) {
    std::lock_guard lock(reportMutex_);
    report_ = std::move(r);
  }
  void submit(const std::filesystem::path& path, const cv::Mat& image) {
    if (writer_) writer_->submit(path, image);
  }

  Calibration& calibration_;
  DetectionFiles& files_;
  shottings::Values& shared_;
  ImageWriter* writer_;
  Paths paths_;
  std::atomic<bool> precise_{false};
  mutable std::mutex reportMutex_;
  GeometryReport report_;
  // The frame of the last precise calibration that found the aiming mark, for the pattern.
  std::mutex faceMutex_;
  cv::Mat lastFace_;
  CenterFound lastFound_;
};

}  // namespace brevakt::detect
