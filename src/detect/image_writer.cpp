#include "detect/image_writer.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <opencv2/imgcodecs.hpp>

namespace brevakt::detect {

ImageWriter::ImageWriter(std::size_t maxJobs)
    : maxJobs_(maxJobs), task_([this](std::stop_token stop) { run(stop); }) {}

ImageWriter::~ImageWriter() {
  flush();
  task_.request_stop();
}

void ImageWriter::submit(const std::filesystem::path& path, const cv::Mat& image) {
  handOver(path, image.clone());
}

void ImageWriter::handOver(const std::filesystem::path& path, cv::Mat image) {
  {
    std::lock_guard guard(lock_);
    auto [it, added] = pending_.insert_or_assign(path, std::move(image));
    if (added) order_.push_back({.path = path, .job = {}});
  }
  wake_.notify_one();
}

bool ImageWriter::post(std::function<void()> job) {
  {
    std::lock_guard guard(lock_);
    if (jobs_ >= maxJobs_) return false;
    order_.push_back({.path = {}, .job = std::move(job)});
    ++jobs_;
  }
  wake_.notify_one();
  return true;
}

void ImageWriter::flush() {
  std::unique_lock guard(lock_);
  idle_.wait(guard, [this] { return order_.empty() && !busy_; });
}

void ImageWriter::run(std::stop_token stop) {
  std::unique_lock guard(lock_);
  for (;;) {
    if (!wake_.wait(guard, stop, [this] { return !order_.empty(); })) return;
    Item item = std::move(order_.front());
    order_.pop_front();
    cv::Mat image;
    if (item.job) {
      --jobs_;
    } else {
      auto it = pending_.find(item.path);
      image = std::move(it->second);
      pending_.erase(it);
    }
    busy_ = true;
    guard.unlock();
    if (item.job) {
      try {
        item.job();
      } catch (const std::exception& e) {
        // The writer outlives any one job's fault.
        spdlog::error("image writer job failed: {}", e.what());
      }
      item.job = nullptr;  // what the job holds (a frame) goes before the next wait
    } else {
      try {
        cv::imwrite(item.path.string(), image);
      } catch (const cv::Exception&) {
        // An image that cannot be written is not reported.
      }
      image.release();
    }
    guard.lock();
    busy_ = false;
    if (order_.empty()) idle_.notify_all();
  }
}

}  // namespace brevakt::detect
