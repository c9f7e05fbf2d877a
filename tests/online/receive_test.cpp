#include "online/receive.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "fixtures/mosquitto_broker.h"
#include "fixtures/printed_lines.h"

namespace brevakt::online {
namespace {

using namespace std::chrono_literals;

void sendDatagram(int port, const std::string& payload, bool ipv6 = false) {
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  if (ipv6) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_addr = in6addr_loopback;
    to.sin6_port = htons(static_cast<std::uint16_t>(port));
    ASSERT_EQ(::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to),
              static_cast<ssize_t>(payload.size()));
  } else {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ASSERT_EQ(::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to),
              static_cast<ssize_t>(payload.size()));
  }
  ::close(fd);
}

DiscoveryOptions discovery(int port, std::chrono::milliseconds delay,
                           std::chrono::milliseconds window, fixtures::PrintedLines& out) {
  DiscoveryOptions o;
  o.port = port;
  o.startDelay = delay;
  o.window = window;
  o.print = out.print();
  return o;
}

TEST(OnlineDiscovery, LastValidDatagramWinsAndBadOnesAreReported) {
  const int port = fixtures::freePort(/*udp=*/true);
  const auto opened = openDiscoverySocket(port);
  ASSERT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().message);
  const int fd = opened.value_or(-1);
  fixtures::PrintedLines out;
  BrokerSettings settings{"", "shoot", "start-pwd"};
  std::jthread listener(
      [&](std::stop_token st) { listenForUDPBroadcast(st, fd, settings, out.print()); });

  sendDatagram(port, R"({"mqtt_srv":"tcp://first:1883","mqtt_user":"u1","mqtt_pwd":"secret-1"})");
  sendDatagram(port, R"({"mqtt_srv":"tcp://ignored:1","mqtt_user":5,"mqtt_pwd":"secret-x"})");
  sendDatagram(port, "not json");
  // A datagram longer than the buffer is cut and so no longer JSON.
  sendDatagram(port,
               R"({"mqtt_srv":"tcp://long:1","mqtt_user":")" + std::string(1450, 'x') + R"("})");
  sendDatagram(port, R"({"mqtt_srv":"tcp://second:1883","mqtt_user":"u2","mqtt_pwd":null})",
               /*ipv6=*/true);
  ASSERT_TRUE(out.waitFor("Received mqtt_user: u2")) << out.text();
  listener = {};

  EXPECT_EQ(settings.mqttServer, "tcp://second:1883");
  EXPECT_EQ(settings.mqttUsername, "u2");
  EXPECT_EQ(settings.mqttPassword, "secret-1");
  const auto lines = out.all();
  ASSERT_EQ(lines.size(), 8u) << out.text();
  EXPECT_EQ(lines[0], "Received mqtt_srv: tcp://first:1883");
  EXPECT_EQ(lines[1], "Received mqtt_user: u1");
  EXPECT_EQ(lines[2], "Received mqtt_pwd:");
  EXPECT_EQ(lines[3], "Missing required keys in JSON data");
  EXPECT_EQ(lines[4].rfind("Error unmarshaling JSON data: ", 0), 0u);
  EXPECT_EQ(lines[5].rfind("Error unmarshaling JSON data: ", 0), 0u);
  EXPECT_EQ(lines[6], "Received mqtt_srv: tcp://second:1883");
  EXPECT_EQ(out.text().find("secret"), std::string::npos);
}

TEST(OnlineDiscovery, WindowEndsWithoutBrokerOrPort) {
  const int port = fixtures::freePort(/*udp=*/true);
  // Someone else holds the port: the window still runs and ends without a broker.
  const auto opened = openDiscoverySocket(port);
  ASSERT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().message);
  const int busy = opened.value_or(-1);
  fixtures::PrintedLines out;
  SessionOptions so;
  so.takeSigint = false;
  so.print = out.print();
  Session session(so);
  Receive({}, session, "1", discovery(port, 0ms, 100ms, out));
  ::close(busy);
  const auto lines = out.all();
  ASSERT_EQ(lines.size(), 4u) << out.text();
  EXPECT_EQ(lines[0], "Start UDP listener...");
  EXPECT_EQ(lines[1].rfind("Error listening on UDP port: ", 0), 0u);
  EXPECT_EQ(lines[2], "Closing UDP listener..., start MQTT receive...");
  EXPECT_EQ(lines[3], "MQTT server is not set!");

  // A valid announcement with an empty address sets no broker either.
  fixtures::PrintedLines out2;
  std::jthread task(
      [&](std::stop_token st) { Receive(st, session, "1", discovery(port, 0ms, 1500ms, out2)); });
  ASSERT_TRUE(out2.waitFor("Start UDP listener..."));
  sendDatagram(port, R"({"mqtt_srv":"","mqtt_user":"u"})");
  ASSERT_TRUE(out2.waitFor("MQTT server is not set!")) << out2.text();
}

TEST(OnlineDiscovery, ReceiveStartsTheSessionWithTheLastAnnouncement) {
  fixtures::MosquittoBroker broker;
  fixtures::MqttSubscriber sub(broker, "shoot/target/register/#");
  const int port = fixtures::freePort(/*udp=*/true);
  fixtures::PrintedLines out;
  SessionOptions so;
  so.takeSigint = false;
  so.retryDelay = 100ms;
  so.print = out.print();
  Session session(so);
  {
    std::jthread task([&](std::stop_token st) {
      Receive(st, session, "4242", discovery(port, 50ms, 1500ms, out), {"", "shoot", "wrong"});
    });
    ASSERT_TRUE(out.waitFor("Start UDP listener..."));
    // The password comes from the first, address and user from the second announcement.
    sendDatagram(port,
                 R"({"mqtt_srv":"tcp://127.0.0.1:1","mqtt_user":"nobody","mqtt_pwd":"plume3147"})");
    sendDatagram(port, R"({"mqtt_srv":")" + broker.address() + R"(","mqtt_user":"shoot"})");
    ASSERT_TRUE(out.waitFor("Closing UDP listener..., start MQTT receive..."));
    // Too late: the window is closed.
    sendDatagram(port, R"({"mqtt_srv":"tcp://127.0.0.1:1","mqtt_user":"late","mqtt_pwd":"x"})");
    ASSERT_TRUE(out.waitFor("Published register message")) << out.text();
    EXPECT_EQ(sub.waitForMessages(1).size(), 1u);
  }  // the stop request ends the session
  EXPECT_EQ(out.all().back(), "Disconnected from MQTT broker");
  EXPECT_EQ(out.count("Received mqtt_user: late"), 0u);
  EXPECT_EQ(out.count("Error connecting"), 0u) << out.text();
}

}  // namespace
}  // namespace brevakt::online
