#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <opencv2/core.hpp>
#include <stop_token>
#include <thread>

namespace brevakt::detect {

// Writes the examined images from a task of its own, so that encoding a PNG (about 30 ms for a
// full frame) never lies between a frame and the gun's answer. Images queued for the same path
// replace each other: only the newest is written, which also bounds the memory held. Write
// failures are not reported. submit may be called from any thread.
class ImageWriter {
 public:
  ImageWriter();
  ~ImageWriter();  // writes what is queued, then ends the task

  // Queues a copy of image for path.
  void submit(const std::filesystem::path& path, const cv::Mat& image);
  // Queues image itself, without a copy: the caller must not write into its pixels again (giving
  // the Mat a new image of another type, as an in-place grey conversion does, is fine).
  void handOver(const std::filesystem::path& path, cv::Mat image);
  // Waits until everything queued so far is written (tests, tools).
  void flush();

 private:
  void run(std::stop_token stop);

  std::mutex lock_;
  std::condition_variable_any wake_;
  std::condition_variable idle_;
  std::deque<std::filesystem::path> order_;
  std::map<std::filesystem::path, cv::Mat> pending_;
  bool busy_ = false;
  std::jthread task_;
};

}  // namespace brevakt::detect
