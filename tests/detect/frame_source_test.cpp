/*
 * Checks where frames come from: a single picture, a folder of pictures, or a capture device
 * looked up by name. Pictures of one flat grey value are written to a temporary folder and read
 * back through the source, so the first pixel tells which file a frame came from. Device lookup
 * runs on a made-up folder of plain files and symbolic links, so no camera is needed.
 */
#include "detect/frame_source.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "fixtures/temp_dir.h"

namespace brevakt::detect {
namespace {

// All three channels hold the same value, so checking channel 0 is enough, and PNG is lossless, so
// it comes back exactly. Width comes before height here, while cv::Mat takes rows first.
cv::Mat solid(int value, int w = 64, int h = 48) {
  return cv::Mat(h, w, CV_8UC3, cv::Scalar(value, value, value));
}

TEST(FrameSource, EnvironmentChoosesTheSource) {
  fixtures::TempDir dir;
  auto missing = openFrameSource(0, (dir / "missing.png").string(), 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "BREVAKT_CAMERA: " + (dir / "missing.png").string() + " does not exist");

  // The file exists but cannot be decoded, so this must fail with a different message from the
  // missing path above.
  dir.write("broken.png", "not a picture");
  auto broken = openFrameSource(0, (dir / "broken.png").string(), 0);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message.find("cannot read image"), std::string::npos);

  std::filesystem::create_directory(dir / "empty");
  auto empty = openFrameSource(0, (dir / "empty").string(), 0);
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().message.find("no readable image"), std::string::npos);
}

TEST(FrameSource, ImageFileIsLookedAtAgainForEveryFrame) {
  fixtures::TempDir dir;
  const auto path = dir / "frame.png";
  cv::imwrite(path.string(), solid(10, 320, 200));
  auto opened = openFrameSource(0, path.string(), 0);
  ASSERT_TRUE(opened) << opened.error().message;
  auto& source = *opened;
  EXPECT_EQ(source->get(cv::CAP_PROP_FRAME_WIDTH), 320);
  EXPECT_EQ(source->get(cv::CAP_PROP_FRAME_HEIGHT), 200);
  // A picture's size is fixed by the file, so a request for another width has to report failure.
  EXPECT_FALSE(source->set(cv::CAP_PROP_FRAME_WIDTH, 1280));
  cv::Mat frame;
  ASSERT_TRUE(source->read(frame));
  EXPECT_EQ(frame.at<cv::Vec3b>(0, 0)[0], 10);
  // The new picture is written beside the old one and renamed over it, so the path never holds a
  // half-written file. The second read must give 200; a source that kept its first picture would
  // still give 10.
  cv::imwrite((dir / "next.png").string(), solid(200, 320, 200));
  std::filesystem::rename(dir / "next.png", path);
  ASSERT_TRUE(source->read(frame));
  EXPECT_EQ(frame.at<cv::Vec3b>(0, 0)[0], 200);
  std::filesystem::remove(path);
  EXPECT_FALSE(source->read(frame));
  // A failed read must also empty the frame, which still held the previous picture, so that a
  // caller cannot take it for a new one.
  EXPECT_TRUE(frame.empty());
}

TEST(FrameSource, DirectoryYieldsFramesInNameOrderAndStartsOver) {
  fixtures::TempDir dir;
  // Written in reverse, so that reading in order of creation would give 20 first and fail.
  cv::imwrite((dir / "b.png").string(), solid(20));
  cv::imwrite((dir / "a.png").string(), solid(10));
  dir.write("notes.txt", "ignored");
  auto source = openImageDirectory(dir.path(), 0);
  ASSERT_TRUE(source);
  cv::Mat frame;
  // Two pictures and three reads: the third wraps round to a.png.
  for (int expected : {10, 20, 10}) {
    ASSERT_TRUE(source->read(frame));
    EXPECT_EQ(frame.at<cv::Vec3b>(0, 0)[0], expected);
  }
  // Release ends the wrap-around: a read after it fails instead of starting over.
  source->release();
  EXPECT_FALSE(source->read(frame));
}

// The capture device to open: a stable name before a number, the camera's first node before its
// metadata node, a link whose device has gone skipped.
TEST(FrameSource, FindsTheCaptureDeviceByItsStableName) {
  const struct {
    const char* name;
    std::vector<std::string> nodes;
    // Targets are relative to the link's own folder: ../../video5 from v4l/by-id leads to video5
    // at the top.
    std::vector<std::pair<std::string, std::string>> links;  // name -> target
    const char* expected;                                    // relative to the folder, "" none
  } cases[] = {
      {"nothing", {}, {}, ""},
      {"lowest number", {"video3", "video1", "videoX", "media0"}, {}, "video1"},
      {"by-path before a number",
       {"video0", "video2"},
       {{"v4l/by-path/pci-usb-0:1:1.0-video-index0", "../../video2"}},
       "v4l/by-path/pci-usb-0:1:1.0-video-index0"},
      {"by-id before by-path, index0 first",
       {"video4", "video5"},
       {{"v4l/by-id/usb-Cam-video-index1", "../../video5"},
        {"v4l/by-id/usb-Cam-video-index0", "../../video4"},
        {"v4l/by-path/pci-usb-video-index0", "../../video4"}},
       "v4l/by-id/usb-Cam-video-index0"},
      {"a link left behind",
       {"video7"},
       {{"v4l/by-id/usb-Old-video-index0", "../../video0"}},
       "video7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::TempDir dev;
    for (const auto& n : c.nodes) dev.write(n, "");
    for (const auto& [name, target] : c.links) {
      // The link's folder must exist first; a second link in the same folder is fine, as an
      // existing folder is no error.
      std::filesystem::create_directories((dev / name).parent_path());
      // Creating a link does not check its target, which is how the last case gets a link to a
      // video0 that is not there.
      std::filesystem::create_symlink(target, dev / name);
    }
    const auto found = findCaptureDevice(dev.path());
    // The presence check has to agree with the lookup for the same folder.
    EXPECT_EQ(frameSourcePresent("", dev.path()), std::string(c.expected) != "");
    if (std::string(c.expected).empty()) {
      EXPECT_FALSE(found);
    } else {
      ASSERT_TRUE(found);
      // The link itself is expected, not the node it resolves to, so the stable name is kept.
      EXPECT_EQ(*found, dev / c.expected);
    }
  }
}

// Only frames from a camera are expected to differ from each other.
TEST(FrameSource, FilesAreNoLiveCamera) {
  fixtures::TempDir dir;
  cv::imwrite((dir / "one.png").string(), solid(90));
  auto source = openFrameSource(0, (dir / "one.png").string(), 0);
  ASSERT_TRUE(source);
  EXPECT_FALSE((*source)->live());
  EXPECT_TRUE(frameSourcePresent((dir / "one.png").string()));
  EXPECT_FALSE(frameSourcePresent((dir / "two.png").string()));
}

}  // namespace
}  // namespace brevakt::detect
