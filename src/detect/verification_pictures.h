#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <opencv2/core.hpp>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "detect/image_writer.h"

namespace brevakt::detect {

// What a verification picture shows, as it was when the shot was scored: a later calibration must
// not move the rings drawn around an earlier shot.
struct PictureMarks {
  cv::Point2f hit{};     // the scored position, frame pixels
  float spotRadius = 0;  // radius of the detected spot's circle
  float score = 0;       // as the gun got it
  float centerX = 0;     // the target centre, frame pixels
  float centerY = 0;
  float centerPoint = 0;  // the ring geometry the score came from
  float centerFrame = 0;
  std::string shotType{};
};

// BGR colour of the picture where it reaches beyond the frame; it must not pass for a dark part of
// the face.
inline const cv::Scalar kPicturePadding{80, 40, 40};

// The picture: a size x size crop of frame (BGR or grey) centred on the hit, padded where it
// reaches beyond the frame, with the ring edges where the score changes, the spot's circle, a small
// cross on the scored point and the score as the records show it (0.0 outside ring 1) drawn on it.
// BGR, 8 bits.
cv::Mat renderPicture(const cv::Mat& frame, const PictureMarks& marks, int size);

// "20261216-181500.123_G7_41.jpg": local time to the millisecond, so that names sort in time
// order, then the shot's key. The gun ID comes from the network: every byte but A-Z, a-z, 0-9, '_'
// and '-' becomes '_', and it is cut to 32 bytes, so the name stays one plain file name.
std::string pictureFileName(std::chrono::system_clock::time_point time, std::string_view gunId,
                            std::int32_t seq);
// A name pictureFileName can give: only such files in the folder are counted and pruned.
bool isPictureFileName(std::string_view name);

// A verification picture for every scored shot, rendered, encoded and written by the image
// writer's task, never on the shot path, into a folder that keeps the pictures written last.
// Pictures already there when the program starts count, as written before this run's, among
// themselves in the order of their modification times. The order is never taken from the names:
// their time stamps come from the wall clock, which may be behind until the network sets it. A
// folder that cannot be created or written is logged once until a picture is written again; scoring
// never waits for it.
class VerificationPictures {
 public:
  struct Settings {
    std::filesystem::path folder = "pictures";  // taken relative to the working directory
    std::size_t keep = 1000;                    // the newest kept; 0 writes no pictures
    int size = 320;                             // width and height, pixels
    int jpegQuality = 90;  // about 35 KB a picture of a camera frame, 35 MB for 1000
  };

  VerificationPictures(Settings settings, const std::filesystem::path& workDir,
                       ImageWriter& writer);
  ~VerificationPictures();  // waits for the writer, whose jobs use this object
  VerificationPictures(const VerificationPictures&) = delete;
  VerificationPictures& operator=(const VerificationPictures&) = delete;

  // False with a count of 0: no pictures.
  bool enabled() const { return settings_.keep > 0; }
  // Camera loop: the name of the picture of a shot scored at time, relative to the working
  // directory; empty when no pictures are kept.
  std::string name(std::chrono::system_clock::time_point time, std::string_view gunId,
                   std::int32_t seq) const;
  // Camera loop: queues the picture for a name from name(). frame is kept without a copy: nothing
  // may write into its pixels again. Never waits; when the writer is too far behind, the picture
  // is dropped (logged from the writer's task). Hand frame over by moving it, so that the writer's
  // task drops the last reference.
  void queue(const std::string& name, cv::Mat frame, PictureMarks marks);

 private:
  // The writer's task only, from here on.
  void write(const std::string& name, const cv::Mat& frame, const PictureMarks& marks);
  common::Status store(const std::string& file, const std::vector<uchar>& bytes);
  void scan();
  void prune();

  const Settings settings_;
  const std::filesystem::path dir_;
  ImageWriter& writer_;
  std::atomic<std::uint64_t> dropped_{0};

  std::deque<std::string> kept_;           // file names in the folder, first written first
  std::unordered_set<std::string> known_;  // the same names, to find one fast
  bool scanned_ = false;
  bool failing_ = false;
  std::uint64_t droppedSeen_ = 0;
  bool dropping_ = false;
};

}  // namespace brevakt::detect
