// brevakt-demo as a user runs it: against the built program, which reads the demo's synthetic face
// as its camera, and on its own, for its stop signals and its argument errors.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <regex>
#include <sstream>

#include "fixtures/child_process.h"
#include "fixtures/eventually.h"
#include "fixtures/mosquitto_broker.h"
#include "fixtures/temp_dir.h"
#include "gunlink/codec.h"
#include "gunlink/helpers.h"
#include "gunlink/link.h"
#include "gunlink/processmsg.h"
#include "synth/target_render.h"

namespace brevakt {
namespace {

using namespace std::chrono_literals;
using fixtures::ChildProcess;

const std::filesystem::path kBinDir = BREVAKT_BIN_DIR;

std::unique_ptr<ChildProcess> demo(const fixtures::TempDir& dir, const std::string& name,
                                   std::vector<std::string> args) {
  return std::make_unique<ChildProcess>(ChildProcess::Options{.program = kBinDir / "brevakt-demo",
                                                              .args = std::move(args),
                                                              .workDir = dir.path(),
                                                              .env = {},
                                                              .outputFile = dir / (name + ".out")});
}

// A UDP socket on a free loopback port, standing in for a target's discovery listener.
class UdpListener {
 public:
  UdpListener() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("no UDP socket");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~UdpListener() { ::close(fd_); }
  int port() const { return port_; }
  std::optional<std::string> receive(std::chrono::milliseconds timeout) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char buf[2048];
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buf, n));
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

bool gunPortFree() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(10000);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string f; std::getline(in, f, ',');) fields.push_back(f);
  return fields;
}

TEST(Demo, EveryShotIsScoredWhereItWasDrawnAndJournalledOnce) {
  ASSERT_TRUE(gunPortFree()) << "UDP port 10000 is in use: another target runs on this machine";
  fixtures::TempDir work;
  for (const char* f : {"active.en.toml", "active.zh_CN.toml"}) {
    std::filesystem::copy_file(kBinDir / f, work / f);
  }
  const auto frame = (work / "frame.png").string();
  // The face must be there before the program opens it as its camera.
  ASSERT_EQ(demo(work, "face", {"--frame", frame, "--count", "0"})->wait(60s), 0);

  ChildProcess program({.program = kBinDir / "brevakt",
                        .args = {},
                        .workDir = work.path(),
                        .env = {{"QT_QPA_PLATFORM", "offscreen"},
                                {"XDG_CONFIG_HOME", (work / "config").string()},
                                {"BREVAKT_SAVE_DIR", (work / "save").string()},
                                {"BREVAKT_CAMERA", frame}},
                        .outputFile = work / "program.out"});
  ASSERT_TRUE(program.waitForOutput("Start reading device", 120s)) << program.output();

  const UdpListener discovery;
  constexpr int kShots = 4;
  auto shooter = demo(work, "shots",
                      {"--frame", frame, "--count", std::to_string(kShots), "--interval", "0.05",
                       "--seed", "11", "--gun", "demo-e2e", "--announce", "tcp://127.0.0.1:1883",
                       "--announce-port", std::to_string(discovery.port())});
  ASSERT_EQ(shooter->wait(300s), 0) << shooter->output();
  const std::string out = shooter->output();

  // The program ends on a SIGTERM as it does on a closed window (with the status of a termination),
  // and its journal is then complete.
  program.signal(SIGTERM);
  ASSERT_EQ(program.wait(60s), 128 + SIGTERM) << program.output();

  struct Shot {
    float x, y;
    std::string score, dx, dy;
  };
  std::map<int, Shot> shots;
  const std::regex line(
      R"(shot (\d+) drawn at ([-\d.]+),([-\d.]+): score (\S+) x (\S+) y (\S+) \((NORMAL|MATCH) mode\)\n)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
       ++it) {
    const auto& m = *it;
    shots[std::stoi(m[1])] = {std::stof(m[2]), std::stof(m[3]), m[4], m[5], m[6]};
  }
  ASSERT_EQ(shots.size(), static_cast<std::size_t>(kShots)) << out;
  for (const auto& [seq, shot] : shots) {
    synth::Scene scene;
    scene.hits = {{shot.x, shot.y, 18}};
    const float truth = synth::groundTruth(scene)["hits"][0]["rifle_score"].get<float>();
    // The program calibrated itself on the face: its centre is off by about a pixel.
    EXPECT_NEAR(std::stof(shot.score), truth, 0.25) << "shot " << seq << "\n" << out;
  }

  // One journal line per shot, with the score and offsets the demo was answered.
  std::map<int, std::vector<std::string>> journal;
  std::istringstream csv(fixtures::readFile(work / "shots.csv"));
  for (std::string l; std::getline(csv, l);) {
    const auto f = split(l);
    if (f.size() < 11 || f[2] != "demo-e2e") continue;
    EXPECT_EQ(f[4], "scored") << l;
    EXPECT_TRUE(journal.emplace(std::stoi(f[3]), f).second) << "journalled twice: " << l;
  }
  ASSERT_EQ(journal.size(), shots.size()) << fixtures::readFile(work / "shots.csv");
  for (const auto& [seq, shot] : shots) {
    const auto& f = journal[seq];
    EXPECT_EQ(std::stof(f[10]), std::stof(shot.score)) << "shot " << seq;
    EXPECT_EQ(std::stof(f[6]), std::stof(shot.dx)) << "shot " << seq;
    EXPECT_EQ(std::stof(f[7]), std::stof(shot.dy)) << "shot " << seq;
  }

  // The broker was announced as a discovery server does it; the login keeps the target's password.
  const auto datagram = discovery.receive(10s);
  ASSERT_TRUE(datagram);
  EXPECT_EQ(nlohmann::json::parse(*datagram),
            nlohmann::json({{"mqtt_srv", "tcp://127.0.0.1:1883"}, {"mqtt_user", "shoot"}}));
}

bool hasHole(const std::string& frame) {
  const cv::Mat image = cv::imread(frame);
  if (image.empty()) return false;
  cv::Mat grey;
  cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
  return cv::countNonZero(grey > 200) > 0;
}

class DemoStop : public ::testing::TestWithParam<int> {};

TEST_P(DemoStop, EndsCleanlyLeavingAFaceWithoutHoles) {
  fixtures::TempDir work;
  const auto frame = (work / "frame.png").string();
  // No target listens there: every shot goes unanswered.
  auto shooter = demo(work, "shots",
                      {"--frame", frame, "--interval", "0.01", "--wait", "300", "--target",
                       "127.0.0.1:" + std::to_string(fixtures::freePort(true))});
  ASSERT_TRUE(shooter->waitForOutput(": no answer within 300 ms\n", 60s)) << shooter->output();
  // That shot's hole is taken out of the face, the next one's drawn in while its answer is
  // awaited: stop it there.
  ASSERT_TRUE(fixtures::eventually([&] { return !hasHole(frame); }, 60s));
  ASSERT_TRUE(fixtures::eventually([&] { return hasHole(frame); }, 60s));
  shooter->signal(GetParam());
  ASSERT_EQ(shooter->wait(60s), 0) << shooter->output();
  const std::string out = shooter->output();
  EXPECT_NE(out.find("shooting in match mode"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 8), "stopped\n") << out;
  EXPECT_FALSE(hasHole(frame)) << "a hole stayed in the face";
}

INSTANTIATE_TEST_SUITE_P(Signals, DemoStop, ::testing::Values(SIGINT, SIGTERM));

// The target's gun link, real apart from its camera: each shot event is scored 9.5 at once, and
// after the first one the running mode may change, as the match button or a gun coming online
// changes it.
struct ModeCase {
  MODE initial;
  MODE afterFirstShot;
  const char* learnt;  // what the demo prints on learning the mode it ends in
};

class DemoMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(DemoMode, ShootsInTheTargetsModeAndEachShotIsServedOnce) {
  const ModeCase c = GetParam();
  gunlink::Link link;
  link.mode.SetMode(c.initial);
  gunlink::RunningServer server;
  server.server->RegisterMsgHandler(
      [ctx = link.context()](gunlink::udpserver::MsgContext& mc) { gunlink::ProcessMsg(ctx, mc); });
  const int port = server.start();
  std::mutex lock;
  std::map<int, int> served;  // by seq
  std::jthread scorer([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const auto event = link.shots.PopShotEvent();
      if (!event) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      Target t;
      t.set_result(9.5f);
      t.set_x(1.5f);
      t.set_y(-2);
      link.results.AddResult(event->gun().id(), event->head().seq(), t);
      std::lock_guard g(lock);
      if (++served[event->head().seq()] == 1 && event->head().seq() == 1) {
        link.mode.SetMode(c.afterFirstShot);
      }
    }
  });

  fixtures::TempDir work;
  // Without a face to keep, it only shoots, as at a target with a camera.
  auto shooter = demo(work, "shots",
                      {"--count", "3", "--interval", "0.01", "--wait", "2000", "--target",
                       "127.0.0.1:" + std::to_string(port)});
  ASSERT_EQ(shooter->wait(120s), 0) << shooter->output();
  scorer.request_stop();
  scorer.join();
  const std::string out = shooter->output();
  const std::string last = gunlink::ModeName(c.afterFirstShot);
  EXPECT_NE(out.find(std::string(c.learnt) + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("shot 1: score 9.5 x 1.5 y -2 (" + gunlink::ModeName(c.initial) + " mode)\n"),
            std::string::npos)
      << out;
  for (const char* seq : {"2", "3"}) {
    EXPECT_NE(out.find("shot " + std::string(seq) + ": score 9.5 x 1.5 y -2 (" + last + " mode)\n"),
              std::string::npos)
        << out;
  }
  EXPECT_EQ(served, (std::map<int, int>{{1, 1}, {2, 1}, {3, 1}}));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, DemoMode,
    ::testing::Values(ModeCase{NORMAL, NORMAL, "target answers in NORMAL mode"},
                      ModeCase{LOOKUP, LOOKUP, "target answers in LOOKUP mode"},
                      ModeCase{MATCH, MATCH, "shooting in match mode"},
                      ModeCase{NORMAL, MATCH, "shooting in match mode"},
                      ModeCase{MATCH, NORMAL, "target answers in NORMAL mode"}));

TEST(Demo, BadArgumentsAreNamed) {
  fixtures::TempDir work;
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"--interval", "0"}, 2, "--interval: \"0\" is not a number of seconds above 0"},
      {{"--interval", "4s"}, 2, "--interval: \"4s\" is not a number of seconds"},
      {{"--interval"}, 2, "--interval needs a value"},
      {{"--count", "-1"}, 2, "--count: \"-1\" is not a whole number from 0"},
      {{"--seed", "x"}, 2, "--seed: \"x\" is not a whole number"},
      {{"--target", "127.0.0.1:70000"}, 2, "--target port: \"70000\" is not a whole number"},
      {{"--target", "[::1"}, 2, "--target: \"[::1\" lacks the closing ]"},
      {{"--target", ":10000"}, 2, "--target: \":10000\" names no host"},
      {{"--frame", "face.txt"}, 2, "--frame: no image format for \"face.txt\""},
      {{"--shots", "3"}, 2, "unknown option --shots"},
      {{"5"}, 2, "unexpected argument 5"},
      {{"--frame", (work / "no" / "face.png").string(), "--count", "0"}, 1, "cannot write"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto p = demo(work, "case" + std::to_string(++n), c.args);
    EXPECT_EQ(p->wait(60s), c.status) << c.message;
    const std::string out = p->output();
    EXPECT_EQ(out.rfind("brevakt-demo: " + c.message, 0), 0u) << out;
  }
}

}  // namespace
}  // namespace brevakt
