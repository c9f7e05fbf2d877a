#include "detect/verification_pictures.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <utility>
#include <vector>

#include "detect/scoring.h"
#include "detect/shot_journal.h"

namespace brevakt::detect {
namespace {

constexpr std::size_t kMaxGunIdBytes = 32;
constexpr std::string_view kPictureSuffix = ".jpg";
constexpr std::string_view kPartSuffix = ".part";

// BGR.
const cv::Scalar kRing(0, 210, 0);
const cv::Scalar kSpot(0, 0, 255);
const cv::Scalar kScoreText(0, 255, 255);
const cv::Scalar kScoreOutline(0, 0, 0);

// Circles are drawn with 4 fractional bits, so that an edge lies where the scoring puts it and not
// on the nearest whole pixel.
constexpr int kShift = 4;
constexpr double kScale = 1 << kShift;
// Beyond this (in pixels from the picture) a broken geometry would overflow the drawing's integers.
constexpr double kDrawable = 1 << 20;
constexpr double kCross = 3;  // half the length of the cross's arms, pixels

bool safeGunByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

cv::Point toDrawing(cv::Point2d p) {
  return {static_cast<int>(std::lround(p.x * kScale)), static_cast<int>(std::lround(p.y * kScale))};
}

void drawCircle(cv::Mat& picture, cv::Point2d centre, double radius, const cv::Scalar& colour,
                int thickness) {
  if (!(radius > 0) || radius > kDrawable || !(std::abs(centre.x) < kDrawable) ||
      !(std::abs(centre.y) < kDrawable))
    return;
  cv::circle(picture, toDrawing(centre), static_cast<int>(std::lround(radius * kScale)), colour,
             thickness, cv::LINE_AA, kShift);
}

}  // namespace

cv::Mat renderPicture(const cv::Mat& frame, const PictureMarks& marks, int size) {
  cv::Mat picture(size, size, CV_8UC3, kPicturePadding);
  // Whole pixels, so the frame's pixels are copied unchanged; the marks keep their fractions.
  const cv::Point origin(cvRound(marks.hit.x) - size / 2, cvRound(marks.hit.y) - size / 2);
  const cv::Rect crop =
      cv::Rect(origin, cv::Size(size, size)) & cv::Rect(0, 0, frame.cols, frame.rows);
  if (!crop.empty()) {
    cv::Mat into = picture(crop - origin);
    if (frame.type() == CV_8UC3) {
      frame(crop).copyTo(into);
    } else if (frame.type() == CV_8UC1) {
      cv::cvtColor(frame(crop), into, cv::COLOR_GRAY2BGR);
    }
  }

  const cv::Point2d shift(origin.x, origin.y);
  const cv::Point2d centre = cv::Point2d(marks.centerX, marks.centerY) - shift;
  for (const float edge : ringEdges(marks.centerPoint, marks.centerFrame, marks.shotType))
    drawCircle(picture, centre, edge, kRing, 1);
  // The spot's circle, and a small cross on the point that was scored: a tenth is 2 px or so.
  const cv::Point2d hit = cv::Point2d(marks.hit.x, marks.hit.y) - shift;
  drawCircle(picture, hit, marks.spotRadius, kSpot, 2);
  for (const cv::Point2d arm : {cv::Point2d(kCross, 0), cv::Point2d(0, kCross)}) {
    cv::line(picture, toDrawing(hit - arm), toDrawing(hit + arm), kSpot, 1, cv::LINE_AA, kShift);
  }

  // As the records list shows it: a spot outside ring 1 (500) is 0.
  const std::string text = fmt::format("{:.1f}", marks.score >= 11.0f ? 0.0f : marks.score);
  const int font = cv::FONT_HERSHEY_SIMPLEX;
  const double scale = size / 320.0;
  int baseline = 0;
  const cv::Size extent = cv::getTextSize(text, font, scale, 2, &baseline);
  const cv::Point at(size / 40 + 2, size / 40 + 2 + extent.height);
  cv::putText(picture, text, at, font, scale, kScoreOutline, 5, cv::LINE_AA);
  cv::putText(picture, text, at, font, scale, kScoreText, 2, cv::LINE_AA);
  return picture;
}

std::string pictureFileName(std::chrono::system_clock::time_point time, std::string_view gunId,
                            std::int32_t seq) {
  std::string gun(gunId.substr(0, kMaxGunIdBytes));
  for (char& c : gun)
    if (!safeGunByte(c)) c = '_';
  return fmt::format("{}_{}_{}{}", localStamp(time, "%Y%m%d-%H%M%S").text, gun, seq,
                     kPictureSuffix);
}

bool isPictureFileName(std::string_view name) {
  // 20261216-181500.123_<gun>_<seq>.jpg
  constexpr std::size_t kStamp = 19;
  if (name.size() < kStamp + 3 + kPictureSuffix.size() || !name.ends_with(kPictureSuffix))
    return false;
  if (!digits(name.substr(0, 8)) || name[8] != '-' || !digits(name.substr(9, 6)) ||
      name[15] != '.' || !digits(name.substr(16, 3)) || name[kStamp] != '_')
    return false;
  const std::string_view key =
      name.substr(kStamp + 1, name.size() - kStamp - 1 - kPictureSuffix.size());
  const std::size_t split = key.rfind('_');
  if (split == std::string_view::npos || split > kMaxGunIdBytes) return false;
  for (char c : key.substr(0, split))
    if (!safeGunByte(c)) return false;
  std::string_view seq = key.substr(split + 1);
  if (seq.starts_with('-')) seq.remove_prefix(1);
  return digits(seq);
}

VerificationPictures::VerificationPictures(Settings settings, const std::filesystem::path& workDir,
                                           ImageWriter& writer)
    : settings_(std::move(settings)), dir_(workDir / settings_.folder), writer_(writer) {}

VerificationPictures::~VerificationPictures() {
  writer_.flush();
}

std::string VerificationPictures::name(std::chrono::system_clock::time_point time,
                                       std::string_view gunId, std::int32_t seq) const {
  if (!enabled()) return {};
  return (settings_.folder / pictureFileName(time, gunId, seq)).generic_string();
}

void VerificationPictures::queue(const std::string& name, cv::Mat frame, PictureMarks marks) {
  std::string file = std::filesystem::path(name).filename().string();
  const bool posted = writer_.post([this, file = std::move(file), frame = std::move(frame),
                                    marks = std::move(marks)] { write(file, frame, marks); });
  if (!posted) ++dropped_;
}

void VerificationPictures::write(const std::string& file, const cv::Mat& frame,
                                 const PictureMarks& marks) {
  // Told here rather than where the picture was dropped: the shot path does not log.
  const std::uint64_t dropped = dropped_.load();
  if (dropped > droppedSeen_) {
    if (!dropping_)
      spdlog::warn("verification pictures fall behind the shots: {} not written", dropped);
    dropping_ = true;
    droppedSeen_ = dropped;
  } else {
    dropping_ = false;
  }

  common::Status stored;
  try {
    std::vector<uchar> bytes;
    cv::imencode(std::string(kPictureSuffix), renderPicture(frame, marks, settings_.size), bytes,
                 {cv::IMWRITE_JPEG_QUALITY, settings_.jpegQuality});
    stored = store(file, bytes);
  } catch (const cv::Exception& e) {
    stored = common::Fail(e.what());
  }
  if (!stored) {
    if (!failing_)
      spdlog::warn("verification picture {} cannot be written: {}", (dir_ / file).string(),
                   stored.error().message);
    failing_ = true;
    return;
  }
  if (failing_) spdlog::info("verification pictures written again in {}", dir_.string());
  failing_ = false;
  // Written again under a name it had: it is the newest now.
  if (!known_.insert(file).second) std::erase(kept_, file);
  kept_.push_back(file);
  prune();
}

common::Status VerificationPictures::store(const std::string& file,
                                           const std::vector<uchar>& bytes) {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return common::Fail(ec.message(), ec.value());
  if (!scanned_) scan();
  // Written aside and renamed, so that a picture under its name is whole: the records screen may
  // open it at any moment, and a power cut leaves only a ".part" behind.
  const std::filesystem::path path = dir_ / file;
  const std::filesystem::path part = dir_ / (file + std::string(kPartSuffix));
  std::FILE* out = std::fopen(part.c_str(), "wb");
  if (!out) {
    const int err = errno;
    return common::Fail(std::strerror(err), err);
  }
  // A short write need not set errno; it is still a failure.
  const auto failure = [] { return errno != 0 ? errno : EIO; };
  errno = 0;
  int error = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) error = failure();
  // A full disk often shows only when the buffer is written out.
  if (std::fclose(out) != 0 && error == 0) error = failure();
  if (error == 0 && std::rename(part.c_str(), path.c_str()) != 0) error = failure();
  if (error != 0) {
    std::filesystem::remove(part, ec);
    return common::Fail(std::strerror(error), error);
  }
  return {};
}

void VerificationPictures::scan() {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir_, ec);
  std::vector<std::pair<std::filesystem::file_time_type, std::string>> earlier;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code typeError;
    if (!it->is_regular_file(typeError)) continue;
    const std::string name = it->path().filename().string();
    if (isPictureFileName(name)) {
      std::error_code timeError;
      const auto written = it->last_write_time(timeError);
      if (!known_.contains(name)) earlier.emplace_back(written, name);
    } else if (name.ends_with(kPartSuffix) && isPictureFileName(std::string_view(name).substr(
                                                  0, name.size() - kPartSuffix.size()))) {
      std::error_code removeError;
      std::filesystem::remove(it->path(), removeError);  // a write cut short
    }
  }
  // Before this run's: a listing cut short is taken again at the next picture.
  std::sort(earlier.begin(), earlier.end());
  for (auto e = earlier.rbegin(); e != earlier.rend(); ++e) {
    known_.insert(e->second);
    kept_.push_front(std::move(e->second));
  }
  scanned_ = !ec;  // a folder that cannot be listed now is listed at the next picture
}

void VerificationPictures::prune() {
  while (kept_.size() > settings_.keep) {
    std::error_code ec;
    std::filesystem::remove(dir_ / kept_.front(), ec);
    known_.erase(kept_.front());
    kept_.pop_front();
  }
}

}  // namespace brevakt::detect
