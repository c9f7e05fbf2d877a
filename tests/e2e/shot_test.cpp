// A shot from a gun to its answer: a real UDP server and message processing, the camera loop on an
// image file paced like a camera, the hit dispatch, and the score report on a real broker.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <sstream>

#include "app/gun_link_hooks.h"
#include "detect/face_geometry.h"
#include "detect/scoring.h"
#include "detect/shot_journal.h"
#include "fixtures/eventually.h"
#include "fixtures/mosquitto_broker.h"
#include "fixtures/temp_dir.h"
#include "gun.pb.h"
#include "gunlink/helpers.h"
#include "gunlink/link.h"
#include "gunlink/processmsg.h"
#include "online/session.h"
#include "synth/target_render.h"

namespace brevakt {
namespace {

using namespace std::chrono_literals;

std::string shotBytes(const std::string& gunId, std::int32_t seq) {
  Msg m;
  m.mutable_head()->set_type(SHOT);
  m.mutable_head()->set_seq(seq);
  m.mutable_gun()->set_id(gunId);
  return m.SerializeAsString();
}

online::SessionOptions sessionOptions() {
  online::SessionOptions o;
  o.takeSigint = false;
  o.heartbeatPeriod = 1h;  // only the score reports matter here
  o.print = [](const std::string&) {};
  return o;
}

class ShotEndToEnd : public ::testing::Test {
 protected:
  // precise: the camera loop scores precisely, and the camera sees the face turned by angle
  // degrees about its vertical axis.
  explicit ShotEndToEnd(bool precise = false, double angle = 0) : precise_(precise) {
    std::filesystem::create_directory(dir / "save");
    face.centerX = 650;
    face.centerY = 395;
    face.noiseSigma = 2;
    face.blur = 3;
    face.cameraAngle = angle;
    show(face);
    sessionTask = std::thread(
        [this] { session.online("T1", broker.address(), broker.user(), broker.password()); });
    server.server->RegisterMsgHandler([ctx = link.context()](gunlink::udpserver::MsgContext& mc) {
      gunlink::ProcessMsg(ctx, mc);
    });
    port = server.start();
    cameraTask = std::jthread([this](std::stop_token stop) { vision.camera.cameraMain(stop); });
  }
  ~ShotEndToEnd() override {
    cameraTask.request_stop();
    cameraTask.join();
    session.Interrupt();
    sessionTask.join();
  }

  void show(const synth::Scene& scene) {
    cv::imwrite((dir / "next.png").string(), synth::render(scene));
    std::filesystem::rename(dir / "next.png", dir / "scene.png");
  }

  // Sends a SHOT and returns the answer.
  Msg shoot(const std::string& gunId, std::int32_t seq) {
    gun.sendTo(port, shotBytes(gunId, seq));
    const auto reply = gun.receive(30s);
    Msg m;
    EXPECT_TRUE(reply && m.ParseFromString(reply->first)) << "no answer to " << gunId << " " << seq;
    return m;
  }

  const bool precise_;
  fixtures::TempDir dir;
  synth::Scene face;
  fixtures::MosquittoBroker broker;
  fixtures::MqttSubscriber sub{broker, "shoot/#"};
  online::Session session{sessionOptions()};
  std::thread sessionTask;

  detect::Calibration cal;
  shottings::Values shared;
  std::ostringstream out;
  cache::Cache<detect::resultPoint> shotCache{0ns, 0ns};
  // A gun waits 1 s; here it waits long enough for a slow (sanitizer) build to score every shot.
  gunlink::Link link{[] {
    gunlink::Link::Options o;
    o.resultWait = 20s;
    return o;
  }()};
  detect::Vision vision{
      [this] {
        detect::CameraLoop::Settings s;
        s.workDir = dir.path();
        s.savePath = dir / "save";
        s.precise = precise_;
        return s;
      }(),
      cal,
      shared,
      shotCache,
      detect::VisionHooks{
          .open = [this] { return detect::openFrameSource(0, (dir / "scene.png").string(), 30); },
          .pop = app::popFrom(link.shots),
          .addResult = app::fileInto(link.results),
          .publish = [this](const std::string& g, float r, float x, float y,
                            std::int64_t ts) { session.PublishScoreMessage(g, r, x, y, ts); },
          .targetId = [this] { return link.id.Get(); }},
      out};
  gunlink::RunningServer server;
  gunlink::Peer gun;
  int port = 0;
  std::jthread cameraTask;
};

class ShotThroughTurnedCamera : public ShotEndToEnd {
 protected:
  ShotThroughTurnedCamera() : ShotEndToEnd(true, 12) {}
};

// The camera sees the face 12 degrees off its axis: the first start measures how (no calibration
// file yet), stores the geometry beside o_center.json, and each hit is scored on the face, the
// gun's offsets being those on the face in straight-on pixels.
TEST_F(ShotThroughTurnedCamera, ScoresOnTheFace) {
  ASSERT_TRUE(fixtures::eventually([&] { return vision.files.shotFileExists(); }, 60s));
  ASSERT_TRUE(std::filesystem::exists(dir / detect::kGeometryFile));
  const auto stored = detect::decodeGeometry(fixtures::readFile(dir / detect::kGeometryFile));
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_NEAR(stored->angle, synth::viewAngle(face), 0.5);

  // Left and right of the centre, where the turned camera's scale differs most, and up.
  // Each lies mid-tenth (scores 5.2, 4.2 and 7.1), clear of the measurement's hundredths of a px.
  const synth::Hit hits[] = {
      {650 - 114.9f, 395 + 5, 9}, {650 + 135, 395 - 7, 9}, {650 + 4, 395 - 77, 9}};
  std::int32_t seq = 1;
  for (const synth::Hit& h : hits) {
    synth::Scene shot = face;
    shot.hits = {h};
    show(shot);
    const nlohmann::json truth = synth::groundTruth(shot)["hits"][0];
    const Msg result = shoot("G2", seq++);
    EXPECT_EQ(result.target().result(), truth["rifle_score"].get<float>()) << h.x << ", " << h.y;
    EXPECT_NEAR(result.target().x(), truth["dx"].get<float>(), 0.3);
    EXPECT_NEAR(result.target().y(), truth["dy"].get<float>(), 0.3);
  }
}

TEST_F(ShotEndToEnd, GunRecordsAndBrokerSeeEveryShot) {
  ASSERT_TRUE(fixtures::eventually([&] { return vision.files.shotFileExists(); }, 30s));
  ASSERT_FALSE(sub.waitForMessages(1).empty()) << "the session did not register";

  synth::Scene shot = face;
  // 31.6 px out: the middle of ring 9's fifth tenth, clear of the calibration's pixel of error.
  shot.hits = {{650 + 30, 395 - 10, 18}};
  show(shot);
  const nlohmann::json truth = synth::groundTruth(shot)["hits"][0];

  const Msg result = shoot("G7", 41);
  EXPECT_EQ(result.head().type(), RESULT);
  EXPECT_EQ(result.head().seq(), 41);
  EXPECT_EQ(result.gun().id(), "G7");
  const float score = result.target().result();
  EXPECT_EQ(static_cast<int>(score), static_cast<int>(truth["rifle_score"].get<float>()));
  EXPECT_NEAR(score, truth["rifle_score"].get<float>(), 0.25);
  EXPECT_NEAR(result.target().x(), truth["dx"].get<float>(), 3);
  EXPECT_NEAR(result.target().y(), truth["dy"].get<float>(), 3);

  // The same gun id and seq again: the same answer from the shot cache, nothing else.
  const Msg again = shoot("G7", 41);
  EXPECT_EQ(again.target().result(), score);
  EXPECT_EQ(again.target().x(), result.target().x());

  // No spot: 1000 after five empty searches.
  show(face);
  const Msg miss = shoot("G7", 42);
  EXPECT_EQ(miss.target().result(), 1000.0f);
  EXPECT_EQ(miss.target().x(), 1000.0f);
  EXPECT_EQ(miss.target().y(), 1000.0f);

  EXPECT_EQ(shared.dataList.snapshot(), (std::vector<double>{score, 0}));
  std::vector<nlohmann::json> reports;
  ASSERT_TRUE(fixtures::eventually([&] {
    reports.clear();
    for (const auto& line : sub.messages()) {
      if (line.rfind("shoot/score/T1 ", 0) == 0)
        reports.push_back(nlohmann::json::parse(line.substr(15)));
    }
    return reports.size() >= 2;
  }));
  ASSERT_EQ(reports.size(), 2u) << "a repeated shot is reported once";
  EXPECT_EQ(reports[0]["score"].get<float>(), score);
  EXPECT_EQ(reports[1]["score"].get<float>(), 1000.0f);

  // The journal: one line per shot event, in the order served, each with its score.
  std::vector<std::string> journal;
  ASSERT_TRUE(fixtures::eventually([&] {
    std::istringstream in(fixtures::readFile(dir / "shots.csv"));
    journal.clear();
    for (std::string line; std::getline(in, line);) journal.push_back(line);
    return journal.size() >= 4;
  })) << "shots.csv holds "
      << journal.size() << " lines";
  ASSERT_EQ(journal.size(), 4u);
  EXPECT_EQ(journal[0], detect::kJournalHeader);
  const std::string target = link.id.Get();
  const struct {
    const char* seqAndEvent;
    float score;
    bool picture;
  } want[] = {{",G7,41,scored,", score, true},
              {",G7,41,repeated,", score, false},
              {",G7,42,missed,", 1000, false}};
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const std::string& line = journal[i + 1];
    EXPECT_NE(line.find("," + target + want[i].seqAndEvent), std::string::npos) << line;
    // The score is the second last field; the last names the verification picture, which only a
    // scored shot has.
    const std::string picture = line.substr(line.rfind(',') + 1);
    const std::string rest = line.substr(0, line.rfind(','));
    EXPECT_EQ(std::stof(rest.substr(rest.rfind(',') + 1)), want[i].score) << line;
    ASSERT_EQ(!picture.empty(), want[i].picture) << line;
    if (picture.empty()) continue;
    EXPECT_EQ(picture.rfind("pictures/", 0), 0u) << picture;
    EXPECT_TRUE(fixtures::eventually([&] { return std::filesystem::exists(dir / picture); }))
        << picture;
    const cv::Mat decoded = cv::imread((dir / picture).string());
    EXPECT_EQ(decoded.size(), cv::Size(320, 320)) << picture;
    EXPECT_EQ(shared.dataList.markAt(0).picture, picture) << "the records row shows the same";
  }
  EXPECT_EQ(shared.dataList.markAt(1).picture, "");
}

}  // namespace
}  // namespace brevakt
