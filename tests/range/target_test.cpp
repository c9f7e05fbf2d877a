// The range program with a real target: the built brevakt program, its camera an image file,
// hears brevakt-range's announcement, reports through the embedded broker, and a shot of a
// simulated gun reaches the range's store and its lanes, with the target's camera and scene.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "fixtures/child_process.h"
#include "fixtures/eventually.h"
#include "fixtures/mosquitto_broker.h"
#include "fixtures/temp_dir.h"
#include "range/store.h"

namespace brevakt::range {
namespace {

using namespace std::chrono_literals;
using fixtures::ChildProcess;
using nlohmann::json;

const std::filesystem::path kBinDir = BREVAKT_BIN_DIR;

TEST(RangeWithTarget, AShotOfAGunReachesTheStoreAndTheLaneTile) {
  fixtures::TempDir work;
  for (const char* f : {"active.en.toml", "active.zh_CN.toml"}) {
    std::filesystem::copy_file(kBinDir / f, work / f);
  }
  const int mqtt = fixtures::freePort(), http = fixtures::freePort();
  // The target listens for announcements on its fixed port, on every address.
  ChildProcess range(
      {.program = kBinDir / "brevakt-range",
       .args = {"--data", (work / "range").string(), "--mqtt-port", std::to_string(mqtt),
                "--loopback-broker", "--http", "127.0.0.1:" + std::to_string(http), "--announce-to",
                "127.0.0.1:12345"},
       .workDir = work.path(),
       .env = {},
       .outputFile = work / "range.out"});
  ASSERT_TRUE(range.waitForOutput("Range view: http://", 30s)) << range.output();

  const auto frame = (work / "frame.png").string();
  ChildProcess face({.program = kBinDir / "brevakt-demo",
                     .args = {"--frame", frame, "--count", "0"},
                     .workDir = work.path(),
                     .env = {},
                     .outputFile = work / "face.out"});
  ASSERT_EQ(face.wait(60s), 0) << face.output();

  ChildProcess target({.program = kBinDir / "brevakt",
                       .args = {},
                       .workDir = work.path(),
                       .env = {{"QT_QPA_PLATFORM", "offscreen"},
                               {"XDG_CONFIG_HOME", (work / "config").string()},
                               {"BREVAKT_SAVE_DIR", (work / "save").string()},
                               {"BREVAKT_CAMERA", frame},
                               {"BREVAKT_DISCOVERY_START_DELAY", "0"}},
                       .outputFile = work / "target.out"});
  ASSERT_TRUE(target.waitForOutput("Start reading device", 120s)) << target.output();

  // The range answers the registration with a token, and the target's status (its calibrated
  // face) reaches the tile.
  httplib::Client client("127.0.0.1", http);
  json tile;
  const auto lane = [&] {
    auto res = client.Get("/api/lanes");
    if (!res || res->status != 200) return false;
    const auto j = json::parse(res->body);
    if (j["targets"].size() != 1) return false;
    tile = j["targets"][0];
    return true;
  };
  ASSERT_TRUE(
      fixtures::eventually([&] { return lane() && tile["ring_width"].get<double>() > 0; }, 180s))
      << tile.dump() << "\n"
      << target.output() << range.output();
  EXPECT_EQ(tile["online"], true);
  EXPECT_EQ(tile["camera"], "ok");
  EXPECT_EQ(tile["scene"], "ok");
  EXPECT_NE(tile["shot_type"], "");
  EXPECT_TRUE(target.waitForOutput("Received Register Result:", 30s)) << target.output();

  ChildProcess gun({.program = kBinDir / "brevakt-demo",
                    .args = {"--frame", frame, "--count", "1", "--seed", "5", "--gun", "range-e2e"},
                    .workDir = work.path(),
                    .env = {},
                    .outputFile = work / "gun.out"});
  ASSERT_EQ(gun.wait(300s), 0) << gun.output();

  ASSERT_TRUE(fixtures::eventually([&] { return lane() && tile["count"] == 1; }, 60s))
      << tile.dump() << "\n"
      << target.output() << range.output();
  ASSERT_EQ(tile["recent"].size(), 1u);
  const json shown = tile["recent"][0];
  EXPECT_EQ(shown["gun"], "range-e2e");
  EXPECT_EQ(shown["token_ok"], true) << "the report carried the token the range gave";
  EXPECT_EQ(tile["total"], std::round(shown["score"].get<double>() * 10) / 10);

  const auto shots = Store::open(work / "range" / "range.db").value()->shots({});
  ASSERT_EQ(shots.size(), 1u);
  EXPECT_EQ(shots[0].gun, "range-e2e");
  EXPECT_EQ(shots[0].target, tile["id"]);
  // The score the gun was answered is the one the range keeps.
  const std::string out = gun.output();
  const auto at = out.find(": score ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_NEAR(shots[0].score, std::stod(out.substr(at + 8)), 1e-4) << out;
  EXPECT_TRUE(target.waitForOutput("Received Score Result:", 30s)) << target.output();

  target.signal(SIGTERM);
  target.wait(60s);
  range.signal(SIGTERM);
  EXPECT_EQ(range.wait(30s), 0) << range.output();
}

}  // namespace
}  // namespace brevakt::range
