/*
 * Runs the brevakt-announce program as a child process against a listener thread in the test, and
 * checks the broker settings the listener ends up with. The two meet on a free UDP port, and the
 * listener's printed lines tell when the announcement has been handled.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fixtures/child_process.h"
#include "fixtures/mosquitto_broker.h"
#include "fixtures/printed_lines.h"
#include "fixtures/temp_dir.h"
#include "online/receive.h"

namespace brevakt::online {
namespace {

// Runs brevakt-announce with args (the password in its environment) against a listening target
// that starts from settings; returns what the target holds afterwards.
BrokerSettings announce(std::vector<std::string> args, const std::string& password,
                        BrokerSettings settings, const std::string& lastLine) {
  const int port = fixtures::freePort(/*udp=*/true);
  // Opened before the tool starts, so a datagram that arrives before the thread reads can wait in
  // the socket.
  const auto opened = openDiscoverySocket(port);
  EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().message);
  const int fd = opened.value_or(-1);
  fixtures::PrintedLines out;
  std::jthread listener(
      [&](std::stop_token st) { listenForUDPBroadcast(st, fd, settings, out.print()); });

  fixtures::TempDir dir;
  fixtures::ChildProcess::Options o;
  o.program = std::string(BREVAKT_BIN_DIR) + "/brevakt-announce";
  o.args = std::move(args);
  o.args.insert(o.args.end(), {"--port", std::to_string(port)});
  o.env = {{"BREVAKT_MQTT_PASSWORD", password}};
  o.outputFile = dir / "out.txt";
  fixtures::ChildProcess tool(o);
  EXPECT_EQ(tool.wait(std::chrono::seconds(10)), 0) << tool.output();
  // The password travels in the environment and must not turn up in the tool's output.
  EXPECT_EQ(tool.output().find(password), std::string::npos) << tool.output();
  EXPECT_TRUE(out.waitFor(lastLine)) << out.text();
  // Replacing the jthread requests a stop and joins it, so the listener no longer touches settings
  // when they are returned.
  listener = {};
  return settings;
}

TEST(BrevaktAnnounce, PointsAListeningTargetAtABroker) {
  auto s = announce({"--server", "tcp://10.0.0.2:1883", "--user", "range<1>", "--to", "127.0.0.1"},
                    "s3cr&t", {"", "shoot", "old"}, "Received mqtt_pwd:");
  // The values hold characters that the JSON payload escapes, such as < and &, and must arrive
  // unescaped.
  EXPECT_EQ(s.mqttServer, "tcp://10.0.0.2:1883");
  EXPECT_EQ(s.mqttUsername, "range<1>");
  EXPECT_EQ(s.mqttPassword, "s3cr&t");

  // Over IPv6, and without a password: the target keeps the one it has.
  s = announce({"--server", "tcp://10.0.0.3:1883", "--user", "u", "--to", "::1", "--no-password"},
               "unused-secret", {"", "shoot", "old"}, "Received mqtt_user: u");
  EXPECT_EQ(s.mqttServer, "tcp://10.0.0.3:1883");
  // The environment still offers a password, so "old" shows that --no-password wins over it.
  EXPECT_EQ(s.mqttPassword, "old");
}

}  // namespace
}  // namespace brevakt::online
