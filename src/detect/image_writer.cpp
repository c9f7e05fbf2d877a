#include "detect/image_writer.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <opencv2/imgcodecs.hpp>
#include <vector>

namespace brevakt::detect {

ImageWriter::ImageWriter(std::size_t maxJobs) : maxJobs_(maxJobs) {}

ImageWriter::~ImageWriter() = default;

void ImageWriter::submit(const std::filesystem::path& path, const cv::Mat& image) {
  handOver(path, image.clone());
}

void ImageWriter::handOver(const std::filesystem::path& path, cv::Mat image) {
  std::lock_guard guard(lock_);
  auto [it, added] = pending_.insert_or_assign(path, std::move(image));
  // A path already queued keeps its place and writes the newer image.
  if (added) lane_.Post([this, path] { write(path); });
}

bool ImageWriter::post(std::function<void()> job) {
  std::lock_guard guard(lock_);
  if (jobs_ >= maxJobs_) return false;
  ++jobs_;
  lane_.Post([this, job = std::move(job)]() mutable {
    {
      std::lock_guard inner(lock_);
      --jobs_;
    }
    try {
      job();
    } catch (const std::exception& e) {
      // The writer outlives any one job's fault.
      spdlog::error("image writer job failed: {}", e.what());
    }
    job = nullptr;  // what the job holds (a frame) goes before the next one runs
  });
  return true;
}

void ImageWriter::flush() {
  lane_.Flush();
}

void ImageWriter::write(const std::filesystem::path& path) {
  cv::Mat image;
  {
    std::lock_guard guard(lock_);
    auto it = pending_.find(path);
    if (it == pending_.end()) return;
    image = std::move(it->second);
    pending_.erase(it);
  }
  // Written beside its place and renamed over it, so that a program killed in the middle never
  // leaves a half-written picture under the name. The temporary name keeps the extension, which
  // chooses the encoder.
  const std::filesystem::path tmp = path.parent_path() / ("." + path.filename().string());
  try {
    // The examined frames are written for every shot and looked at rarely: the fastest
    // compression, which costs a little memory where they land (a tmpfs on the board) and saves
    // most of the encoding time.
    const std::vector<int> params = path.extension() == ".png"
                                        ? std::vector<int>{cv::IMWRITE_PNG_COMPRESSION, 1}
                                        : std::vector<int>{};
    if (cv::imwrite(tmp.string(), image, params)) {
      std::error_code ignored;
      std::filesystem::rename(tmp, path, ignored);
    }
  } catch (const cv::Exception&) {
    // An image that cannot be written is not reported.
  }
}

}  // namespace brevakt::detect
