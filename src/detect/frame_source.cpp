/*
 * Provides the frames that detection works on, either from an OpenCV capture or from still images
 * replayed at a steady rate. openFrameSource chooses the kind: an empty camera string leads
 * through findCaptureDevice to a device node, and any other string is sorted by what it names into
 * directory, image or video. The open functions return null on failure, which openFrameSource
 * turns into a message. Callers then use the result through FrameSource, usually held in a
 * SharedCapture, whose lock is what keeps calls from several threads apart, since the sources have
 * none of their own.
 */
#include "detect/frame_source.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <thread>

namespace brevakt::detect {
namespace {

// Wraps an open cv::VideoCapture, for cameras and video files alike. It counts as live until
// markFile is called, so whoever opens a file must call that before handing the source out as a
// plain FrameSource.
class VideoCaptureSource final : public FrameSource {
 public:
  explicit VideoCaptureSource(cv::VideoCapture capture) : capture_(std::move(capture)) {}
  bool read(cv::Mat& frame) override { return capture_.read(frame) && !frame.empty(); }
  double get(int prop) const override { return capture_.get(prop); }
  bool set(int prop, double value) override { return capture_.set(prop, value); }
  void release() override { capture_.release(); }
  bool live() const override { return live_; }
  void markFile() { live_ = false; }

 private:
  mutable cv::VideoCapture capture_;
  bool live_ = true;  // get() is not const in OpenCV
};

// Waits until the next frame is due, like a camera delivering fps frames per second.
class Pacer {
 public:
  // A rate of zero or below gives a zero interval, which wait() takes as no pacing. At 25 fps the
  // interval is 40 ms.
  explicit Pacer(double fps)
      : interval_(fps > 0 ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(1.0 / fps))
                          : std::chrono::steady_clock::duration::zero()) {}
  void wait() {
    if (interval_ == std::chrono::steady_clock::duration::zero()) return;
    const auto now = std::chrono::steady_clock::now();
    // next_ starts at the clock's epoch, so the first call returns at once through this line too.
    // With a 40 ms interval, a frame due at 100 ms and a reader arriving at 130 ms, next_ becomes
    // 130, the sleep ends immediately and the following frame is due at 170.
    if (next_ < now) next_ = now;  // a late reader gets the current frame, not a burst
    std::this_thread::sleep_until(next_);
    next_ += interval_;
  }

 private:
  std::chrono::steady_clock::duration interval_;
  std::chrono::steady_clock::time_point next_{};
};

// Replays image files in the given order, endlessly. The size reported by get() is fixed at
// construction, so a file later replaced by one of another size is delivered in its own size while
// get() still gives the old one.
class FileFramesSource final : public FrameSource {
 public:
  FileFramesSource(std::vector<std::filesystem::path> files, cv::Size size, double fps)
      : files_(std::move(files)), size_(size), pacer_(fps) {}

  bool read(cv::Mat& frame) override {
    if (released_ || files_.empty()) {
      frame.release();
      return false;
    }
    // The wait comes before the file is looked at, so the frame shows the file as it is when the
    // frame is due, not one interval earlier.
    pacer_.wait();
    const std::filesystem::path& path = files_[next_];
    // Advanced before anything can fail, so an unreadable file in a directory costs one failed
    // read and the next call goes on to the file after it. With a single file the index stays 0.
    next_ = (next_ + 1) % files_.size();
    // Decoding a full frame costs about as much as a camera frame interval; a file that has not
    // changed since the last read (same inode, size and modification time) is served from memory.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      frame.release();
      return false;
    }
    // Taken before decoding: if the file is replaced between the two steps, the stored stamp is
    // the old one, the next read sees a difference and decodes again.
    const Stamp stamp{st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    // cached_ holds only the last decoded image, so it can serve a single file but not a rotation
    // of several. An empty cache means the last decoding failed, and is tried again even when the
    // stamp is unchanged.
    if (files_.size() > 1 || cached_.empty() || !(stamp == stamp_)) {
      cached_ = cv::imread(path.string(), cv::IMREAD_COLOR);
      stamp_ = stamp;
    }
    if (cached_.empty()) {
      frame.release();
      return false;
    }
    cached_.copyTo(frame);  // the reader changes its frame in place
    return true;
  }
  double get(int prop) const override {
    switch (prop) {
      case cv::CAP_PROP_FRAME_WIDTH:
        return size_.width;
      case cv::CAP_PROP_FRAME_HEIGHT:
        return size_.height;
      case cv::CAP_PROP_BUFFERSIZE:
        return 1;
      default:
        return 0;
    }
  }
  // Accepts a buffer size without storing it, as nothing is queued here and get() keeps answering
  // 1. Every other property is refused.
  bool set(int prop, double) override { return prop == cv::CAP_PROP_BUFFERSIZE; }
  void release() override { released_ = true; }
  bool live() const override { return false; }

 private:
  std::vector<std::filesystem::path> files_;
  cv::Size size_;
  Pacer pacer_;
  std::size_t next_ = 0;
  bool released_ = false;
  struct Stamp {
    ino_t inode = 0;
    off_t size = 0;
    time_t sec = 0;
    long nsec = 0;
    bool operator==(const Stamp&) const = default;
  };
  Stamp stamp_;
  cv::Mat cached_;
};

// Goes by the extension alone, in any letter case, so "A.PNG" passes. The cast to unsigned char
// matters because tolower is undefined for negative values, which bytes outside ASCII can have as
// plain char.
bool isImageFile(const std::filesystem::path& p) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  static const char* const kImageExtensions[] = {".png",  ".jpg",  ".jpeg", ".bmp", ".tif",
                                                 ".tiff", ".webp", ".pgm",  ".ppm", ".pnm"};
  return std::any_of(std::begin(kImageExtensions), std::end(kImageExtensions),
                     [&](const char* e) { return ext == e; });
}

// Decodes the first file to learn the frame size and to refuse a source that could not start.
// Later files are not tried here; a bad one shows up as a failed read.
std::unique_ptr<FrameSource> fromFiles(std::vector<std::filesystem::path> files, double fps) {
  if (files.empty()) return nullptr;
  const cv::Mat first = cv::imread(files.front().string(), cv::IMREAD_COLOR);
  if (first.empty()) return nullptr;
  return std::make_unique<FileFramesSource>(std::move(files), first.size(), fps);
}

}  // namespace

std::unique_ptr<FrameSource> openVideoCapture(int deviceId) {
  cv::VideoCapture capture(deviceId);
  if (!capture.isOpened()) return nullptr;
  return std::make_unique<VideoCaptureSource>(std::move(capture));
}

std::unique_ptr<FrameSource> openVideoFile(const std::filesystem::path& path) {
  cv::VideoCapture capture(path.string());
  if (!capture.isOpened()) return nullptr;
  auto source = std::make_unique<VideoCaptureSource>(std::move(capture));
  source->markFile();  // a still scene may decode to the same frame again and again
  return source;
}

namespace {

// N of a device node named video<N>, absent for any other name.
std::optional<int> videoNumber(const std::filesystem::path& node) {
  const std::string name = node.filename().string();
  if (name.size() <= 5 || name.compare(0, 5, "video") != 0) return std::nullopt;
  int n = 0;
  for (std::size_t i = 5; i < name.size(); ++i) {
    // The limit is tested before the multiplication, so n is at most 100000 there and the result
    // at most 1000009, which fits an int. "video12" gives 12, "video1a" nothing.
    if (name[i] < '0' || name[i] > '9' || n > 100000) return std::nullopt;
    n = n * 10 + (name[i] - '0');
  }
  return n;
}

// Whether a bare video<N> captures frames: a Raspberry Pi also has codec and ISP nodes. A node that
// is no character device (a stand-in in a test folder) cannot be asked and counts as one.
bool isCaptureNode(const std::filesystem::path& node) {
  struct stat st {};
  if (::stat(node.c_str(), &st) != 0) return false;
  if (!S_ISCHR(st.st_mode)) return S_ISREG(st.st_mode);
  const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return true;  // busy or not ours to ask: let the open tell
  v4l2_capability cap{};
  const bool asked = ::ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0;
  ::close(fd);
  if (!asked) return false;
  // For a driver that fills device_caps, capabilities describes the whole device and device_caps
  // just this node. Without the distinction, a camera's metadata node would pass as a capture
  // node.
  const std::uint32_t caps =
      (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  return (caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)) != 0;
}

// A folder that does not exist yields no entries and so no name. Given "a-index1" and "b-index0",
// the result is "b-index0" although the other sorts first; without an "index0" name the first in
// order is taken.
std::optional<std::filesystem::path> firstStableName(const std::filesystem::path& folder) {
  std::error_code ec;
  std::vector<std::filesystem::path> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::error_code target;
    // A link whose device has gone is left behind for a moment by udev.
    if (std::filesystem::exists(entry.path(), target)) names.push_back(entry.path());
  }
  if (names.empty()) return std::nullopt;
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    const std::string name = n.filename().string();
    if (name.size() >= 6 && name.compare(name.size() - 6, 6, "index0") == 0) return n;
  }
  return names.front();
}

}  // namespace

std::optional<std::filesystem::path> findCaptureDevice(const std::filesystem::path& devDir) {
  for (const char* stable : {"v4l/by-id", "v4l/by-path"}) {
    if (auto found = firstStableName(devDir / stable)) return found;
  }
  std::error_code ec;
  std::vector<std::pair<int, std::filesystem::path>> nodes;
  for (const auto& entry : std::filesystem::directory_iterator(devDir, ec)) {
    if (const auto n = videoNumber(entry.path())) nodes.emplace_back(*n, entry.path());
  }
  // Pairs compare by number first, so video2 comes before video10, which sorting by name would
  // reverse.
  std::sort(nodes.begin(), nodes.end());
  for (const auto& [n, node] : nodes) {
    if (isCaptureNode(node)) return node;
  }
  return std::nullopt;
}

std::unique_ptr<FrameSource> openCaptureDevice(const std::filesystem::path& device) {
  std::error_code ec;
  // Follows a stable name to its node, for example a by-id link to /dev/video2, which then opens
  // as index 2. If the path cannot be resolved, the name as given is examined instead.
  const std::filesystem::path real = std::filesystem::canonical(device, ec);
  if (const auto n = videoNumber(ec ? device : real)) return openVideoCapture(*n);
  cv::VideoCapture capture(device.string());
  if (!capture.isOpened()) return nullptr;
  return std::make_unique<VideoCaptureSource>(std::move(capture));
}

// Tests existence, not whether opening would succeed. With no camera named and no device found it
// answers false, although openFrameSource would still try its deviceId.
bool frameSourcePresent(const std::string& camera, const std::filesystem::path& devDir) {
  if (camera.empty()) return findCaptureDevice(devDir).has_value();
  std::error_code ec;
  return std::filesystem::exists(camera, ec);
}

std::unique_ptr<FrameSource> openImageFile(const std::filesystem::path& path, double fps) {
  return fromFiles({path}, fps);
}

std::unique_ptr<FrameSource> openImageDirectory(const std::filesystem::path& path, double fps) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
    if (entry.is_regular_file() && isImageFile(entry.path())) files.push_back(entry.path());
  }
  // Directory iteration has no fixed order. The order here is by characters, so "f10.png" plays
  // before "f2.png"; numbered frames need leading zeros.
  std::sort(files.begin(), files.end());
  return fromFiles(std::move(files), fps);
}

common::Result<std::unique_ptr<FrameSource>> openFrameSource(int deviceId,
                                                             const std::string& camera, double fps,
                                                             const std::filesystem::path& devDir) {
  std::unique_ptr<FrameSource> source;
  // Filled in along with each attempt but used only if source ends up null. The camera texts lack
  // "cannot open", which is added at the end.
  std::string what;
  if (camera.empty()) {
    if (const auto device = findCaptureDevice(devDir)) {
      source = openCaptureDevice(*device);
      what = fmt::format("camera {}", device->string());
    } else {
      source = openVideoCapture(deviceId);
      what = fmt::format("camera {} (no capture device in {})", deviceId, devDir.string());
    }
  } else {
    const std::filesystem::path path(camera);
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status))
      return common::Fail(fmt::format("BREVAKT_CAMERA: {} does not exist", camera));
    if (std::filesystem::is_directory(status)) {
      source = openImageDirectory(path, fps);
      what = fmt::format("BREVAKT_CAMERA: no readable image in directory {}", camera);
    } else if (isImageFile(path)) {
      source = openImageFile(path, fps);
      what = fmt::format("BREVAKT_CAMERA: cannot read image {}", camera);
    } else {
      source = openVideoFile(path);
      what = fmt::format("BREVAKT_CAMERA: cannot open video {}", camera);
    }
  }
  if (!source) return common::Fail(camera.empty() ? "cannot open " + what : what);
  return source;
}

void SharedCapture::reset(std::unique_ptr<FrameSource> source) {
  std::lock_guard guard(lock_);
  // The previous source is destroyed while the lock is held, so a read in progress finishes before
  // its source goes.
  source_ = std::move(source);
}

bool SharedCapture::opened() const {
  std::lock_guard guard(lock_);
  return source_ != nullptr;
}

bool SharedCapture::read(cv::Mat& frame) {
  std::lock_guard guard(lock_);
  if (!source_) {
    frame.release();
    return false;
  }
  // The lock is kept for the whole read, including a file source's wait for its due time, so the
  // other calls may block for about a frame interval.
  return source_->read(frame);
}

double SharedCapture::get(int prop) const {
  std::lock_guard guard(lock_);
  return source_ ? source_->get(prop) : 0;
}

bool SharedCapture::set(int prop, double value) {
  std::lock_guard guard(lock_);
  return source_ && source_->set(prop, value);
}

bool SharedCapture::live() const {
  std::lock_guard guard(lock_);
  return source_ && source_->live();
}

void SharedCapture::release() {
  std::lock_guard guard(lock_);
  if (source_) source_->release();
  // Dropping the source makes opened() false, and later reads give an empty frame until reset()
  // supplies a new one.
  source_.reset();
}

}  // namespace brevakt::detect
