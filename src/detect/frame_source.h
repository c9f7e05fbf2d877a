#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

// Where frames come from: the camera, or for demos, replays and tests a video file, a directory of
// frames, or one image file read again for every frame.
namespace brevakt::detect {

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // The next frame; false (and an empty frame) when none could be read.
  virtual bool read(cv::Mat& frame) = 0;
  // CAP_PROP_FRAME_WIDTH, CAP_PROP_FRAME_HEIGHT, CAP_PROP_BUFFERSIZE as OpenCV's capture has them.
  virtual double get(int prop) const = 0;
  virtual bool set(int prop, double value) = 0;
  virtual void release() = 0;
  // Whether the frames come from a camera, whose every frame differs from the last by its noise;
  // frames from files may repeat.
  virtual bool live() const { return true; }
};

// OpenCV's video capture of a device index or a video file.
std::unique_ptr<FrameSource> openVideoCapture(int deviceId);
// OpenCV's video capture, default back end, of a device node: by its number when the node is (a
// link to) video<N>, as a camera index opens, else by its name.
std::unique_ptr<FrameSource> openCaptureDevice(const std::filesystem::path& device);

// The capture device in devDir (normally "/dev") to open. A camera that comes back after a USB
// reset often has another number, so a stable name comes first: v4l/by-id, then v4l/by-path
// (in name order, a name ending in "index0" before the others, as a camera's second node is its
// metadata); else the video<N> with the lowest N that is a capture device. Absent when none is
// there. Only looks at the folder (and asks a bare video<N> what it is), so it is cheap.
std::optional<std::filesystem::path> findCaptureDevice(const std::filesystem::path& devDir);
std::unique_ptr<FrameSource> openVideoFile(const std::filesystem::path& path);

// Frames from files, paced like a camera: each read waits until the next frame is due at fps
// frames per second (0: no pacing). Their size is that of the first frame and cannot be changed.
//  - an image file is looked at again for every frame, so that a test or a demo can change the
//    scene while the program runs (a failed read gives no frame). It is decoded again whenever its
//    inode, size or modification time changed: replace it (write a new file, rename it over the
//    old) to be sure a change is seen at once;
//  - a directory yields its image files in name order, starting over after the last.
std::unique_ptr<FrameSource> openImageFile(const std::filesystem::path& path, double fps);
std::unique_ptr<FrameSource> openImageDirectory(const std::filesystem::path& path, double fps);

// The source the program uses: the camera deviceId, unless camera (the environment variable
// BREVAKT_CAMERA) names a file or directory. Fails with the reason when it cannot be opened.
// The camera is the capture device findCaptureDevice finds in devDir; deviceId is opened when
// devDir holds no video device at all.
common::Result<std::unique_ptr<FrameSource>> openFrameSource(
    int deviceId, const std::string& camera, double fps,
    const std::filesystem::path& devDir = "/dev");
// Whether openFrameSource has anything to open: the file or directory camera names, or a capture
// device in devDir. A look only, cheap enough for every retry.
bool frameSourcePresent(const std::string& camera, const std::filesystem::path& devDir = "/dev");

// The one capture, shared by the camera loop and the calibration: each read, query and change
// holds one lock, so that their frame reads never overlap.
class SharedCapture {
 public:
  void reset(std::unique_ptr<FrameSource> source);
  bool opened() const;
  bool read(cv::Mat& frame);
  double get(int prop) const;
  bool set(int prop, double value);
  bool live() const;
  void release();

 private:
  mutable std::mutex lock_;
  std::unique_ptr<FrameSource> source_;
};

}  // namespace brevakt::detect
