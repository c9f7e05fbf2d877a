// SHOT -> RESULT latency through the real UDP server, message processing, shot-event queue, camera
// loop and hit dispatch, with frames from an image file paced like a camera at 30 frames a second.
// The broker is left out (no session: the score report returns at once).
//   shot_latency [--shots N] [--fps F] [--precise]
// --precise runs the camera loop with precise scoring (the mark and each hit refined).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/gun_link_hooks.h"
#include "detect/allocator.h"
#include "detect/refine.h"
#include "gun.pb.h"
#include "gunlink/link.h"
#include "gunlink/processmsg.h"
#include "gunlink/udpserver/server.h"
#include "synth/target_render.h"

using namespace std::chrono;

namespace {

// Takes v by value, so the sort leaves the caller's list in its order of measurement. The rank is
// cut down to a whole index, with no interpolation: for 200 values, p = 0.99 gives 197.01, so
// index 197, and p = 1 gives the largest.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

// Runs target and gun in one process: the camera loop and the server each get a thread, while this
// one sends a shot, waits for its answer and only then sends the next. Exits with 2 on a bad
// option, 1 if any shot missed, 0 otherwise.
int main(int argc, char** argv) {
  int shots = 200;
  double fps = 30;
  bool precise = false;
  // An option that needs a value but comes last fails the i + 1 < argc test and ends in the usage
  // text.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--precise")
      precise = true;
    else if (i + 1 < argc && a == "--shots")
      shots = std::atoi(argv[++i]);
    else if (i + 1 < argc && a == "--fps")
      fps = std::atof(argv[++i]);
    else {
      std::fprintf(stderr, "usage: shot_latency [--shots N] [--fps F] [--precise]\n");
      return 2;
    }
  }
  brevakt::detect::tuneAllocatorForFrames();
  spdlog::set_level(spdlog::level::off);

  const auto dir = std::filesystem::temp_directory_path() / "brevakt-shot-latency";
  // Clears what an earlier run left, so that no old scene or saved file is picked up.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "save");
  brevakt::synth::Scene scene;
  scene.centerX = 650;
  scene.centerY = 395;
  scene.noiseSigma = 2;
  scene.blur = 3;
  cv::imwrite((dir / "scene.png").string(), brevakt::synth::render(scene));

  // Calibrated once from the face without hits, as at a first start.
  brevakt::detect::Calibration cal;
  brevakt::shottings::Values shared;
  std::ostringstream quiet;
  brevakt::cache::Cache<brevakt::detect::resultPoint> shotCache(nanoseconds(0), hours(24));
  brevakt::gunlink::Link link;
  brevakt::detect::CameraLoop::Settings settings;
  settings.workDir = dir;
  settings.savePath = dir / "save";
  settings.precise = precise;
  brevakt::detect::Vision vision(
      settings, cal, shared, shotCache,
      brevakt::detect::VisionHooks{
          .open =
              [&] {
                return brevakt::detect::openFrameSource(0, (dir / "scene.png").string(), fps);
              },
          .pop = brevakt::app::popFrom(link.shots),
          .addResult = brevakt::app::fileInto(link.results),
          .publish = [](const std::string&, float, float, float, std::int64_t) {}},
      quiet);
  auto& loop = vision.camera;
  auto& files = vision.files;
  std::jthread camera([&](std::stop_token stop) { loop.cameraMain(stop); });

  // Port 0 lets the system choose a free port; it is read back below once the server is running.
  auto server = brevakt::gunlink::udpserver::NewServer("127.0.0.1", "0", {});
  server->RegisterMsgHandler([ctx = link.context()](brevakt::gunlink::udpserver::MsgContext& mc) {
    brevakt::gunlink::ProcessMsg(ctx, mc);
  });
  server->RegisterDumpMsgHandler(brevakt::gunlink::DumpMsg);
  std::thread serverThread([&] { server->Start(); });
  // The hit may be swapped in only after this wait, so that the camera loop starts on the face
  // without hits.
  while (!server->Running() || !files.shotFileExists())
    std::this_thread::sleep_for(milliseconds(5));
  const int port = server->LocalAddr().port();

  scene.hits = {{680, 385, 18}};
  cv::imwrite((dir / "next.png").string(), brevakt::synth::render(scene));
  // A rename within one directory replaces the file in one step, so the frame source cannot open a
  // half-written PNG.
  std::filesystem::rename(dir / "next.png", dir / "scene.png");

  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  // The fixed seed repeats the same gaps on each run, which keeps runs comparable.
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> gap(20, 120);
  std::vector<double> latencies;
  int misses = 0;
  for (int i = 0; i < shots; ++i) {
    std::this_thread::sleep_for(milliseconds(gap(rng)));  // out of step with the frames
    Msg m;
    m.mutable_head()->set_type(SHOT);
    m.mutable_head()->set_seq(i + 1);
    m.mutable_gun()->set_id("B1");
    const std::string bytes = m.SerializeAsString();
    // The clock starts after the message is serialized, so building it is not counted.
    const auto sent = steady_clock::now();
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    pollfd p{fd, POLLIN, 0};
    // A shot unanswered for 3 s counts as a miss and adds no latency. An answer of 1000 or more,
    // or one that does not parse, is a miss too, but its time still enters the percentiles.
    if (::poll(&p, 1, 3000) <= 0) {
      ++misses;
      continue;
    }
    char buf[2048];
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    Msg reply;
    if (n <= 0 || !reply.ParseFromArray(buf, static_cast<int>(n)) ||
        reply.target().result() >= 1000)
      ++misses;
    latencies.push_back(duration<double, std::milli>(steady_clock::now() - sent).count());
  }
  ::close(fd);

  // One pipeline run on the same frame, for the goal's yardstick.
  std::vector<double> runs;
  const cv::Mat frame0 = brevakt::synth::render(scene);
  for (int i = 0; i < 30; ++i) {
    // The clone is made before the clock starts, so only the search and the scoring are timed.
    cv::Mat frame = frame0.clone(), mask;
    const auto t0 = steady_clock::now();
    cv::Mat grey;
    brevakt::detect::hitMask(frame, grey, mask);
    const auto hit = brevakt::detect::checkResult(mask, 5, 110, cal.centerPointX, cal.centerPointY);
    (void)brevakt::detect::scoredHit(hit, grey, mask, 5, 110, cal.centerPointX, cal.centerPointY,
                                     precise);
    runs.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
  }
  const double run = percentile(runs, 0.5);
  const double interval = 1000.0 / fps;
  std::printf(
      "precise scoring %s; shots %d (no answer or no hit: %d), frames at %.0f/s, one pipeline run "
      "%.1f ms\n",
      precise ? "on" : "off", shots, misses, fps, run);
  std::printf("SHOT->RESULT ms: min %.1f  p50 %.1f  p90 %.1f  p99 %.1f  max %.1f\n",
              percentile(latencies, 0), percentile(latencies, 0.5), percentile(latencies, 0.9),
              percentile(latencies, 0.99), percentile(latencies, 1));
  // At 30 frames a second and a 5 ms run, the p50 goal is 2 * 33.3 + 5 = 71.7 ms. Missing a goal
  // is only printed; it does not change the exit status.
  std::printf("goal p50 <= 2 frame intervals + 1 run = %.1f ms: %s;  p99 < 250 ms: %s\n",
              2 * interval + run,
              percentile(latencies, 0.5) <= 2 * interval + run ? "met" : "NOT met",
              percentile(latencies, 0.99) < 250 ? "met" : "NOT met");

  // The server stops first, so no new shots arrive while the camera loop winds down.
  server->Stop("benchmark over");
  serverThread.join();
  // An explicit join() requests no stop, unlike the jthread destructor, so the flag must be set
  // before it.
  loop.stopCamera = true;
  camera.join();
  // Images still queued are written out before their directory is removed.
  vision.images.flush();
  std::filesystem::remove_all(dir);
  return misses == 0 ? 0 : 1;
}
