/*
 * Checks the pictures kept as proof of a shot: their file names, the drawing of marks on a crop of
 * the frame, and the folder they are written to and pruned in. The first tests call the naming and
 * rendering functions directly and inspect single pixels. The PicturesTest cases go through
 * VerificationPictures, where name() gives a path relative to the base directory and queue() hands
 * the work to an ImageWriter. That work runs in the background, so each test flushes the writer
 * before it looks at the folder or the log.
 */
#include "detect/verification_pictures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <future>
#include <opencv2/imgcodecs.hpp>
#include <set>
#include <string>
#include <vector>

#include "detect/scoring.h"
#include "fixtures/log_capture.h"
#include "fixtures/temp_dir.h"

namespace brevakt::detect {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// 2026-12-16 18:15:00.123 in the local zone, whatever it is.
Clock::time_point shotTime() {
  // tm counts years from 1900 and months from 0, so 11 is December. With tm_isdst at -1, mktime
  // works out daylight saving itself, and the names, also in local time, come out the same in any
  // zone.
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 11;
  local.tm_mday = 16;
  local.tm_hour = 18;
  local.tm_min = 15;
  local.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&local)) + 123ms;
}

TEST(PictureFileName, SortsInTimeOrderAndKeepsOnlySafeGunIdBytes) {
  // Each byte outside letters, digits, '-' and '_' becomes one underscore: "../../" gives six,
  // plus the separator before it, and a three-byte UTF-8 character gives three. Long IDs are cut
  // to 32 bytes. The explicit length in the fourth-last ID's neighbourhood keeps its zero byte,
  // and the "7" stands in a literal of its own so that the hex escape before it does not absorb
  // it.
  const struct {
    Clock::duration after;
    std::string gunId;
    std::int32_t seq;
    std::string name;
  } cases[] = {
      {0ms, "G7", 41, "20261216-181500.123_G7_41.jpg"},
      {-116ms, "a-b_C9", 0, "20261216-181500.007_a-b_C9_0.jpg"},
      {1877ms, "../../etc/x", 5, "20261216-181502.000_______etc_x_5.jpg"},
      {1h, "G 7;rm -rf *", 1, "20261216-191500.123_G_7_rm_-rf___1.jpg"},
      {48h + 59min,
       "\xe6\x9e\xaa"
       "7",
       2, "20261218-191400.123____7_2.jpg"},
      {50h, std::string("a\0b\n", 4), -3, "20261218-201500.123_a_b__-3.jpg"},
      {51h, "", 9, "20261218-211500.123__9.jpg"},
      {52h, std::string(40, 'x'), 77, "20261218-221500.123_" + std::string(32, 'x') + "_77.jpg"},
  };
  std::vector<std::string> names;
  for (const auto& c : cases) {
    const std::string name = pictureFileName(shotTime() + c.after, c.gunId, c.seq);
    EXPECT_EQ(name, c.name);
    EXPECT_TRUE(isPictureFileName(name)) << name;
    // The case at -116 ms is earlier than the one listed before it, so it is left out of the order
    // check.
    if (c.after >= 0ms) names.push_back(name);
  }
  // Plain text order equals time order because the stamp comes first and has a fixed width, with
  // padded milliseconds.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Each name breaks one part of the pattern: no stamp, an unfinished ".part", a missing number, a
  // dot in the gun ID, a seven-digit date or another extension.
  for (const char* other : {"notes.txt", "20261216-181500.123_G7_41.jpg.part", "x_1.jpg",
                            "20261216-181500.123_G7_.jpg", "20261216-181500.123_G.7_41.jpg",
                            "2026121-181500.123_G7_41.jpg", "20261216-181500.123_G7_41.png"})
    EXPECT_FALSE(isPictureFileName(other)) << other;
}

// Colours as they still read after JPEG, which spreads a thin line's colour.
bool isRing(const cv::Vec3b& p) {
  // OpenCV stores blue, green, red, so this asks for green well above the other two. The bytes are
  // promoted to int before the addition, so the sum cannot wrap.
  return p[1] > p[0] + 60 && p[1] > p[2] + 60;
}
bool isSpot(const cv::Vec3b& p) {
  return p[2] > p[0] + 60 && p[2] > p[1] + 60;
}
bool isText(const cv::Vec3b& p) {
  // Strong green and red with little blue is yellow. The low blue also keeps the white marker from
  // counting as text.
  return p[1] > 200 && p[2] > 200 && p[0] < 60;
}
cv::Vec3b bgr(const cv::Scalar& s) {
  return {static_cast<uchar>(s[0]), static_cast<uchar>(s[1]), static_cast<uchar>(s[2])};
}

// Equal channels, so an untouched pixel fails isRing, isSpot and isText alike.
const cv::Vec3b kFace{90, 90, 90};

// A plain face with a white marker at (500, 250), so that the crop's place can be checked.
cv::Mat face() {
  // Mat takes rows before columns, so this frame is 1280 wide and 800 high, while Rect takes x
  // before y.
  cv::Mat frame(800, 1280, CV_8UC3, cv::Scalar(90, 90, 90));
  frame(cv::Rect(499, 249, 3, 3)).setTo(cv::Scalar(255, 255, 255));
  return frame;
}

// A hit 50 px right of the centre (600, 400), rings 20 px wide.
PictureMarks marks(cv::Point2f hit = {650, 400}) {
  return {.hit = hit,
          .spotRadius = 8,
          .score = 9.7f,
          .centerX = 600,
          .centerY = 400,
          .centerPoint = 2,
          .centerFrame = 20,
          .shotType = "Rifle"};
}

TEST(RenderPicture, CropsAroundTheHitWithRingsSpotAndScore) {
  // In a 320 px picture the hit sits at (160, 160), so the ring centre, 50 px to its left, lands
  // in column 110. Pixels are read as (row, column), the reverse of the (x, y) used for points.
  const cv::Mat picture = renderPicture(face(), marks(), 320);
  ASSERT_EQ(picture.size(), cv::Size(320, 320));
  ASSERT_EQ(picture.type(), CV_8UC3);
  // The hit (650, 400) is the picture's middle, so the frame's (490, 240) is its corner.
  EXPECT_EQ(picture.at<cv::Vec3b>(10, 10), cv::Vec3b(255, 255, 255));
  EXPECT_TRUE(isSpot(picture.at<cv::Vec3b>(160, 160))) << "the cross on the scored point";

  // Below the centre, now at (110, 160): each edge where the score changes is drawn, and the face
  // halfway between two edges is untouched.
  const std::vector<float> edges = ringEdges(2, 20, "Rifle");
  int drawn = 0;
  for (const float edge : edges) {
    // The 2 px edge is too close to the centre to be told apart, and those from 162 px on lie
    // below the picture, which leaves seven to check.
    if (edge < 5 || 160 + edge >= 320) continue;
    const int y = 160 + static_cast<int>(std::lround(edge));
    EXPECT_TRUE(isRing(picture.at<cv::Vec3b>(y, 110))) << "edge " << edge << " at row " << y;
    // The excess of green over blue measures how strongly the ring colour covers a pixel; on the
    // grey face it is 0.
    const auto green = [&](int row) {
      const cv::Vec3b p = picture.at<cv::Vec3b>(row, 110);
      return p[1] - p[0];
    };
    // Being green is not enough, since a smoothed line also tints its neighbours. The peak must be
    // on the computed row, so a ring drawn one pixel off fails.
    EXPECT_GT(green(y), std::max(green(y - 1), green(y + 1)))
        << "edge " << edge << " not on row " << y;
    EXPECT_EQ(picture.at<cv::Vec3b>(y + 10, 110), kFace) << "between edges, row " << y + 10;
    ++drawn;
  }
  EXPECT_EQ(drawn, 7);  // 22 .. 142 px
  // The spot's circle, 8 px around the hit.
  EXPECT_TRUE(isSpot(picture.at<cv::Vec3b>(152, 160)));
  EXPECT_TRUE(isSpot(picture.at<cv::Vec3b>(160, 168)));
  // Twice the spot's radius from the hit, and between the ring edges at 62 and 82 px, so nothing
  // may be drawn here.
  EXPECT_EQ(picture.at<cv::Vec3b>(160, 176), kFace);
  // The score in the top left corner.
  int text = 0;
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 100; ++x) text += isText(picture.at<cv::Vec3b>(y, x));
  EXPECT_GT(text, 50);
}

TEST(RenderPicture, HitOnTheFrameEdgeIsPadded) {
  // The hit on the bottom left corner of the frame: only the picture's top right quarter is frame.
  const cv::Mat picture = renderPicture(face(), marks({0, 799.6f}), 320);
  ASSERT_EQ(picture.size(), cv::Size(320, 320));
  const cv::Vec3b padding = bgr(kPicturePadding);
  // Columns left of 160 lie outside the frame, and so do rows well below 160. The three samples
  // take one quarter each, far from the spot and the score.
  EXPECT_EQ(picture.at<cv::Vec3b>(100, 100), padding);
  EXPECT_EQ(picture.at<cv::Vec3b>(250, 300), padding);
  EXPECT_EQ(picture.at<cv::Vec3b>(100, 300), kFace);
  EXPECT_TRUE(isSpot(picture.at<cv::Vec3b>(160, 168)));

  // A hit the frame does not hold at all still gives a picture, all padding.
  const cv::Mat outside = renderPicture(face(), marks({-5000, 3000}), 320);
  ASSERT_EQ(outside.size(), cv::Size(320, 320));
  EXPECT_EQ(outside.at<cv::Vec3b>(300, 20), padding);
}

class PicturesTest : public ::testing::Test {
 protected:
  // Names are gathered in a set because a directory is listed in no fixed order. The iterator
  // throws if the folder does not exist, so this is for tests where it has been created.
  std::set<std::string> folder() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir / "pictures"))
      names.insert(entry.path().filename().string());
    return names;
  }

  fixtures::TempDir dir;
  cv::Mat frame = face();
};

TEST_F(PicturesTest, WritesAJpegOfTheRenderedPicture) {
  ImageWriter writer;
  VerificationPictures pictures({}, dir.path(), writer);
  const std::string name = pictures.name(shotTime(), "G7", 41);
  EXPECT_EQ(name, "pictures/20261216-181500.123_G7_41.jpg");
  pictures.queue(name, frame, marks());
  writer.flush();

  const cv::Mat written = cv::imread((dir / name).string());
  ASSERT_EQ(written.size(), cv::Size(320, 320));
  // The marks survive the encoding where the rendering put them.
  const cv::Vec3b marker = written.at<cv::Vec3b>(10, 10), face = written.at<cv::Vec3b>(192, 110);
  EXPECT_GT(std::min({marker[0], marker[1], marker[2]}), 200);
  // JPEG shifts colours slightly, so the largest channel difference is bounded instead of asking
  // for equality. The conversion to int matters: subtracting bytes would clip negative differences
  // to 0.
  EXPECT_LT(cv::norm(cv::Vec3i(face) - cv::Vec3i(kFace), cv::NORM_INF), 12);
  EXPECT_TRUE(isRing(written.at<cv::Vec3b>(182, 110)));
  EXPECT_TRUE(isSpot(written.at<cv::Vec3b>(152, 160)));
  // Listing the whole folder also shows that no temporary file stays behind.
  EXPECT_EQ(folder(), std::set<std::string>{"20261216-181500.123_G7_41.jpg"});
}

TEST_F(PicturesTest, KeepsTheNewestCountingThoseThereAtStart) {
  fs::create_directory(dir / "pictures");
  for (int i = 0; i < 4; ++i)
    dir.write(
        "pictures/20200101-000000.00" + std::to_string(i) + "_G1_" + std::to_string(i) + ".jpg",
        "old");
  dir.write("pictures/notes.txt", "the operator's");
  dir.write("pictures/20200101-000000.009_G1_9.jpg.part", "cut short");

  ImageWriter writer;
  VerificationPictures pictures({.keep = 3}, dir.path(), writer);
  std::vector<std::string> names;
  for (int seq = 1; seq <= 3; ++seq) {
    names.push_back(pictures.name(Clock::now() + seq * 1ms, "G7", seq));
    pictures.queue(names.back(), frame, marks());
    writer.flush();
    // Looking midway shows that old and new pictures share one count of three: after two new ones
    // just the newest old one remains. The cut-off ".part" file is gone, while the operator's file
    // is neither counted nor deleted.
    if (seq == 2) {
      EXPECT_EQ(folder(), (std::set<std::string>{"20200101-000000.003_G1_3.jpg", "notes.txt",
                                                 fs::path(names[0]).filename().string(),
                                                 fs::path(names[1]).filename().string()}));
    }
  }
  std::set<std::string> newest{"notes.txt"};
  for (const auto& n : names) newest.insert(fs::path(n).filename().string());
  EXPECT_EQ(folder(), newest);
}

// The names' time stamps come from the wall clock, which may be behind or set back: the picture
// written first goes first, whatever its name says.
TEST_F(PicturesTest, PrunesInTheOrderWrittenWhateverTheNamesSay) {
  fs::create_directory(dir / "pictures");
  // Of earlier runs: the one named 2030 was written before the one named 2020.
  const std::string early = "20300101-000000.000_G1_1.jpg", late = "20200101-000000.000_G1_2.jpg";
  dir.write("pictures/" + early, "old");
  dir.write("pictures/" + late, "old");
  const auto now = fs::file_time_type::clock::now();
  // The two files are created moments apart, so their times are set by hand to give a clear order
  // that contradicts their names.
  fs::last_write_time(dir / "pictures" / early, now - std::chrono::hours(2));
  fs::last_write_time(dir / "pictures" / late, now - std::chrono::hours(1));

  ImageWriter writer;
  VerificationPictures pictures({.keep = 2}, dir.path(), writer);
  // A clock far behind that goes further back: each name is older than the one before.
  std::vector<std::string> names;
  // Going back 3650 days gives names from 2016, older than both files present, and the second is
  // an hour older than the first. Pruning by name would delete each new picture right after
  // writing it.
  for (int seq = 1; seq <= 2; ++seq) {
    names.push_back(
        fs::path(pictures.name(shotTime() - std::chrono::hours(24 * 365 * 10 + seq), "G7", seq))
            .filename()
            .string());
    pictures.queue("pictures/" + names.back(), frame, marks());
    writer.flush();
    if (seq == 1) {
      // The file named 2030 is gone and the one named 2020 remains, because the latter was written
      // later.
      EXPECT_EQ(folder(), (std::set<std::string>{late, names[0]}));
    }
  }
  EXPECT_EQ(folder(), (std::set<std::string>{names[0], names[1]}));
}

TEST_F(PicturesTest, UnwritableFolderIsLoggedOnceUntilAPictureIsWrittenAgain) {
  fixtures::LogCapture log;
  dir.write("pictures", "a file where the folder should be");
  ImageWriter writer;
  VerificationPictures pictures({}, dir.path(), writer);
  // Flushing inside the helper means the result of each picture has been logged before the next is
  // queued. A failed write must not reach the caller as an exception.
  auto shoot = [&](std::int32_t seq) {
    const std::string name = pictures.name(Clock::now(), "G7", seq);
    EXPECT_NO_THROW(pictures.queue(name, frame, marks()));
    writer.flush();
    return name;
  };

  shoot(1);
  shoot(2);
  EXPECT_EQ(log.count("WARN verification picture"), 1);
  EXPECT_TRUE(log.has("cannot be written"));

  // With the obstacle gone nobody creates the folder here, so writing the third picture has to do
  // it.
  fs::remove(dir / "pictures");
  const std::string name = shoot(3);
  EXPECT_TRUE(fs::exists(dir / name));
  EXPECT_EQ(log.count("INFO verification pictures written again"), 1);

  fs::remove_all(dir / "pictures");
  dir.write("pictures", "in the way again");
  shoot(4);
  shoot(5);
  // The success in between ends the first series of failures, so the fourth picture warns again
  // and the fifth stays silent.
  EXPECT_EQ(log.count("WARN verification picture"), 2);
}

TEST_F(PicturesTest, PicturesBeyondTheWritersQueueAreDroppedAndLogged) {
  fixtures::LogCapture log;
  // Room for one waiting job, so a single picture fills the queue while the writer is held.
  ImageWriter writer(1);
  VerificationPictures pictures({}, dir.path(), writer);
  std::promise<void> started, release;
  ASSERT_TRUE(writer.post([&, go = release.get_future().share()] {
    started.set_value();
    go.wait();
  }));
  // Without this wait the blocking job could still occupy the one place in the queue, and the
  // picture meant to be kept would be dropped too.
  started.get_future().wait();  // the writer is busy, its queue empty

  const std::string kept = pictures.name(Clock::now(), "G7", 1);
  const std::string dropped = pictures.name(Clock::now(), "G7", 2);
  pictures.queue(kept, frame, marks());
  // This call has to return at once although the queue is full: the writer is released only
  // afterwards, so waiting for room would hang the test.
  pictures.queue(dropped, frame, marks());
  release.set_value();
  writer.flush();

  EXPECT_TRUE(fs::exists(dir / kept));
  EXPECT_FALSE(fs::exists(dir / dropped));
  EXPECT_TRUE(log.has("WARN verification pictures fall behind the shots: 1 not written"));
}

TEST_F(PicturesTest, NoneWithACountOfZero) {
  ImageWriter writer;
  VerificationPictures pictures({.keep = 0}, dir.path(), writer);
  // No picture is queued before the check, so the empty name follows from the setting alone and
  // tells the caller that there is no file to refer to.
  EXPECT_EQ(pictures.name(Clock::now(), "G7", 1), "");
}

}  // namespace
}  // namespace brevakt::detect
