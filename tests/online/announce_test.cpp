#include <gtest/gtest.h>

#include <thread>

#include "fixtures/child_process.h"
#include "fixtures/mosquitto_broker.h"
#include "fixtures/temp_dir.h"
#include "online/receive.h"
#include "online/lines.h"

namespace online {
namespace {

TEST(BrevaktAnnounce, PointsAListeningTargetAtABroker) {
  const int port = fixtures::freePort(/*udp=*/true);
  std::string error;
  const int fd = openDiscoverySocket(port, &error);
  ASSERT_GE(fd, 0) << error;
  PrintedLines out;
  BrokerSettings settings{"", "shoot", "old"};
  std::jthread listener([&](std::stop_token st) { listenForUDPBroadcast(st, fd, settings, out.print()); });

  fixtures::TempDir dir;
  const auto run = [&](std::vector<std::string> args, const std::string& password) {
    fixtures::ChildProcess::Options o;
    o.program = std::string(BREVAKT_BIN_DIR) + "/brevakt-announce";
    o.args = std::move(args);
    o.env = {{"BREVAKT_MQTT_PASSWORD", password}};
    o.outputFile = dir / "out.txt";
    fixtures::ChildProcess tool(o);
    EXPECT_EQ(tool.wait(std::chrono::seconds(10)), 0) << tool.output();
    EXPECT_EQ(tool.output().find(password), std::string::npos) << tool.output();
  };
  run({"--server", "tcp://10.0.0.2:1883", "--user", "range<1>", "--to", "127.0.0.1", "--port", std::to_string(port)},
      "s3cr&t");
  ASSERT_TRUE(out.waitFor("Received mqtt_pwd:")) << out.text();
  EXPECT_EQ(settings.mqttServer, "tcp://10.0.0.2:1883");
  EXPECT_EQ(settings.mqttUsername, "range<1>");
  EXPECT_EQ(settings.mqttPassword, "s3cr&t");

  run({"--server", "tcp://10.0.0.3:1883", "--user", "u", "--to", "::1", "--port", std::to_string(port),
       "--no-password"},
      "unused-secret");
  ASSERT_TRUE(out.waitFor("Received mqtt_user: u")) << out.text();
  listener = {};
  EXPECT_EQ(settings.mqttServer, "tcp://10.0.0.3:1883");
  EXPECT_EQ(settings.mqttPassword, "s3cr&t");
}

}  // namespace
}  // namespace online
