// Per-frame cost of the hit search against the bare OpenCV calls it is made of, on the same
// synthetic 1280 x 800 frame. BREVAKT_NO_MALLOPT=1 skips the allocator tuning, to show its effect.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "detect/allocator.h"
#include "detect/camera_loop.h"
#include "detect/image_writer.h"
#include "synth/target_render.h"

namespace {

const cv::Mat& sceneFrame() {
  static const cv::Mat frame = [] {
    brevakt::synth::Scene s;
    s.centerX = 650;
    s.centerY = 395;
    s.hits = {{700, 420, 18}};
    s.noiseSigma = 3;
    s.blur = 3;
    return brevakt::synth::render(s);
  }();
  return frame;
}

// The calls the hit search makes, written out directly.
void BM_BareOpenCV(benchmark::State& state) {
  cv::Mat frame, grey, mask;
  const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
  std::vector<cv::Vec3f> circles;
  for (auto _ : state) {
    frame = sceneFrame().clone();
    cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    cv::threshold(grey, mask, 160, 255, cv::THRESH_BINARY);
    cv::dilate(mask, mask, kernel);
    cv::HoughCircles(mask, circles, cv::HOUGH_GRADIENT, 1, mask.rows / 8, 75, 10, 5, 110);
    benchmark::DoNotOptimize(circles.data());
  }
}
BENCHMARK(BM_BareOpenCV)->Unit(benchmark::kMillisecond);

// The same plus an outer-contour search, which the camera loop leaves out: nothing used its result.
void BM_BareOpenCVWithContours(benchmark::State& state) {
  cv::Mat frame, grey, mask;
  const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
  std::vector<cv::Vec3f> circles;
  std::vector<std::vector<cv::Point>> contours;
  for (auto _ : state) {
    frame = sceneFrame().clone();
    cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    cv::threshold(grey, mask, 160, 255, cv::THRESH_BINARY);
    cv::dilate(mask, mask, kernel);
    cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    cv::HoughCircles(mask, circles, cv::HOUGH_GRADIENT, 1, mask.rows / 8, 75, 10, 5, 110);
    benchmark::DoNotOptimize(circles.data());
  }
}
BENCHMARK(BM_BareOpenCVWithContours)->Unit(benchmark::kMillisecond);

// What the camera loop runs per examined frame: mask, circle search, nearest spot.
void BM_HitSearch(benchmark::State& state) {
  cv::Mat frame, grey, mask;
  for (auto _ : state) {
    frame = sceneFrame().clone();  // a camera read fills a new image
    brevakt::detect::hitMask(frame, grey, mask);
    auto hit = brevakt::detect::checkResult(mask, 5, 110, 650, 395);
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(BM_HitSearch)->Unit(benchmark::kMillisecond);

// The same plus handing the frame to the background writer, as the camera loop does (no copy; the
// PNG is encoded on the writer's own thread).
void BM_HitSearchWithImageQueue(benchmark::State& state) {
  brevakt::detect::ImageWriter writer;
  const auto dir = std::filesystem::temp_directory_path() / "brevakt-bench-images";
  std::filesystem::create_directories(dir);
  cv::Mat frame, grey, mask;
  for (auto _ : state) {
    frame = sceneFrame().clone();
    brevakt::detect::hitMask(frame, grey, mask);
    writer.handOver(dir / "Shotting-Evnet000.png", std::move(frame));
    auto hit = brevakt::detect::checkResult(mask, 5, 110, 650, 395);
    benchmark::DoNotOptimize(hit);
  }
  writer.flush();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_HitSearchWithImageQueue)->Unit(benchmark::kMillisecond);

// Encoding one examined frame, the work kept off the shot path.
void BM_EncodePng(benchmark::State& state) {
  std::vector<uchar> png;
  for (auto _ : state) {
    cv::imencode(".png", sceneFrame(), png);
    benchmark::DoNotOptimize(png.data());
  }
}
BENCHMARK(BM_EncodePng)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const char* skip = std::getenv("BREVAKT_NO_MALLOPT");
  if (!(skip && *skip == '1')) brevakt::detect::tuneAllocatorForFrames();
  spdlog::set_level(spdlog::level::off);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
