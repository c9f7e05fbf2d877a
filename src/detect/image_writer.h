#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <opencv2/core.hpp>

#include "common/serial_queue.h"

namespace brevakt::detect {

// Writes the examined images from a task of its own, so that encoding a PNG (about 30 ms for a
// full frame) never lies between a frame and the gun's answer. Images queued for the same path
// replace each other: only the newest is written, which also bounds the memory held. Write
// failures are not reported. Other work that must stay off the shot path (the verification
// pictures) is posted as jobs, run in order with the images. Every function may be called from
// any thread.
class ImageWriter {
 public:
  // maxJobs bounds the posted jobs waiting at once: each may hold a full frame.
  explicit ImageWriter(std::size_t maxJobs = 16);
  ~ImageWriter();  // writes what is queued, then ends the lane

  // Queues a copy of image for path.
  void submit(const std::filesystem::path& path, const cv::Mat& image);
  // Queues image itself, without a copy: the caller must not write into its pixels again (giving
  // the Mat a new image of another type, as an in-place grey conversion does, is fine).
  void handOver(const std::filesystem::path& path, cv::Mat image);
  // Queues job to run on the writer's task after everything queued before it. False, and the job
  // is dropped, when maxJobs jobs are waiting already.
  bool post(std::function<void()> job);
  // Waits until everything queued so far is written (tests, tools).
  void flush();

 private:
  void write(const std::filesystem::path& path);

  const std::size_t maxJobs_;
  std::mutex lock_;
  std::map<std::filesystem::path, cv::Mat> pending_;  // the newest image of each queued path
  std::size_t jobs_ = 0;                              // posted jobs not yet run
  common::SerialQueue lane_;  // last: ends, writing what is queued, before the members above go
};

}  // namespace brevakt::detect
