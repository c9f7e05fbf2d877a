#include "detect/image_writer.h"

#include <opencv2/imgcodecs.hpp>

namespace brevakt::detect {

ImageWriter::ImageWriter() : task_([this](std::stop_token stop) { run(stop); }) {}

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
    if (added) order_.push_back(path);
  }
  wake_.notify_one();
}

void ImageWriter::flush() {
  std::unique_lock guard(lock_);
  idle_.wait(guard, [this] { return order_.empty() && !busy_; });
}

void ImageWriter::run(std::stop_token stop) {
  std::unique_lock guard(lock_);
  for (;;) {
    if (!wake_.wait(guard, stop, [this] { return !order_.empty(); })) return;
    const std::filesystem::path path = std::move(order_.front());
    order_.pop_front();
    cv::Mat image = std::move(pending_[path]);
    pending_.erase(path);
    busy_ = true;
    guard.unlock();
    try {
      cv::imwrite(path.string(), image);
    } catch (const cv::Exception&) {
      // An image that cannot be written is not reported.
    }
    guard.lock();
    busy_ = false;
    if (order_.empty()) idle_.notify_all();
  }
}

}  // namespace brevakt::detect
