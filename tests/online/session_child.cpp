// A target's MQTT session in a process of its own, for tests that must end it the hard way
// (SIGKILL): online_session_child <broker> <target id> <pending file> <reports>
// It makes the reports at once (before the broker may have answered), prints "made" once they
// are kept, "connected" once the session is, and then runs until it is killed.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "online/session.h"

using namespace std::chrono_literals;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <broker> <target id> <pending file> <reports>\n", argv[0]);
    return 2;
  }
  brevakt::online::SessionOptions o;
  o.retryDelay = 100ms;
  o.takeSigint = false;
  o.pendingFile = argv[3];
  o.heartbeatPeriod = 500ms;
  brevakt::online::Session session(o);
  session.SetTargetID(argv[2]);
  session.SetStatus({.camera = "lost", .scene = "ok", .ringWidth = 14.5f, .shotType = "Pistol"});
  const int reports = std::stoi(argv[4]);
  for (int i = 1; i <= reports; ++i) session.QueueScoreMessage(std::to_string(i), 9, 0, 0, i);
  session.FlushScoreMessages();
  std::printf("made\n");
  std::fflush(stdout);
  std::thread([&] { session.online(argv[2], argv[1], "shoot", "plume3147"); }).detach();
  while (!session.Connected()) std::this_thread::sleep_for(20ms);
  std::printf("connected\n");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(1h);
}
