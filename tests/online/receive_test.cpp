/*
 * Runs the UDP broker discovery end to end on the loopback interface: a test sends JSON datagrams
 * to a free port and then checks the printed lines, the resulting broker settings, the remembered
 * broker file and the messages that subscribers on real Mosquitto brokers receive. The listener or
 * Receive runs on a std::jthread, and waits for printed lines keep the test thread in step with
 * it. Destroying or reassigning that jthread requests a stop and joins, so settings, files and
 * final lines are read after that point. The session, options and line collector are declared
 * before the thread that refers to them, so they outlive it.
 */
#include "online/receive.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "fixtures/eventually.h"
#include "fixtures/log_capture.h"
#include "fixtures/mosquitto_broker.h"
#include "fixtures/printed_lines.h"
#include "fixtures/temp_dir.h"

namespace brevakt::online {
namespace {

using namespace std::chrono_literals;

// Sends the payload as one datagram to this machine. The ASSERT macros need a function returning
// void, and a failure in here leaves only this helper, not the calling test.
void sendDatagram(int port, const std::string& payload, bool ipv6 = false) {
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  if (ipv6) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_addr = in6addr_loopback;
    // Ports go into the address in network byte order: 8080 is 0x1F90 and must be stored as the
    // bytes 1F 90 on every host.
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

// The payloads of "topic payload" lines on one topic.
std::vector<std::string> bodiesOnTopic(const std::vector<std::string>& messages,
                                       const std::string& topic) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The added space keeps topics apart that begin alike: "shoot/score/43" does not match
    // "shoot/score/4343 {...}". For the 16 characters of "shoot/score/4343" the payload starts at
    // index 17.
    if (m.rfind(topic + " ", 0) == 0) out.push_back(m.substr(topic.size() + 1));
  }
  return out;
}

// Leaves brokerFile at its default; tests about the remembered broker set it afterwards.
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
  // The socket is bound before the listener thread starts, so datagrams sent before the thread
  // first reads wait in the kernel's queue.
  const auto opened = openDiscoverySocket(port);
  ASSERT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().message);
  const int fd = opened.value_or(-1);
  fixtures::PrintedLines out;
  // The starting password differs from every announced one, which shows at the end whether it was
  // replaced.
  BrokerSettings settings{"", "shoot", "start-pwd"};
  std::jthread listener(
      [&](std::stop_token st) { listenForUDPBroadcast(st, fd, settings, out.print()); });

  sendDatagram(port, R"({"mqtt_srv":"tcp://first:1883","mqtt_user":"u1","mqtt_pwd":"secret-1"})");
  // A number as user makes the whole announcement invalid: its address must not be taken, and its
  // password must not reach the output.
  sendDatagram(port, R"({"mqtt_srv":"tcp://ignored:1","mqtt_user":5,"mqtt_pwd":"secret-x"})");
  sendDatagram(port, "not json");
  // A datagram longer than the buffer is cut and so no longer JSON.
  sendDatagram(port,
               R"({"mqtt_srv":"tcp://long:1","mqtt_user":")" + std::string(1450, 'x') + R"("})");
  sendDatagram(port, R"({"mqtt_srv":"tcp://second:1883","mqtt_user":"u2","mqtt_pwd":null})",
               /*ipv6=*/true);
  ASSERT_TRUE(out.waitFor("Received mqtt_user: u2")) << out.text();
  // Assigning an empty jthread requests the stop and joins the old thread. Only then may settings
  // be read here, since the listener writes to them without a lock visible to the test.
  listener = {};

  EXPECT_EQ(settings.mqttServer, "tcp://second:1883");
  EXPECT_EQ(settings.mqttUsername, "u2");
  EXPECT_EQ(settings.mqttPassword, "secret-1");
  const auto lines = out.all();
  // Three lines for the first datagram, one for each of the three bad ones, and two for the last,
  // which has no password to report: 3 + 3 + 2 = 8.
  ASSERT_EQ(lines.size(), 8u) << out.text();
  EXPECT_EQ(lines[0], "Received mqtt_srv: tcp://first:1883");
  EXPECT_EQ(lines[1], "Received mqtt_user: u1");
  // The exact comparison makes sure that the line tells of a password without showing it.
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
  {
    std::jthread task(
        [&](std::stop_token st) { Receive(st, session, "1", discovery(port, 0ms, 100ms, out)); });
    // The wait belongs inside the block: leaving it requests a stop, which could end the run
    // before its window is over.
    ASSERT_TRUE(out.waitFor("MQTT server is not set!")) << out.text();
  }
  ::close(busy);
  ASSERT_TRUE(out.waitFor("MQTT server is not set!")) << out.text();
  const auto lines = out.all();
  ASSERT_EQ(lines.size(), 3u) << out.text();
  EXPECT_EQ(lines[0], "Start UDP listener...");
  EXPECT_EQ(lines[1].rfind("Error listening on UDP port: ", 0), 0u);
  EXPECT_EQ(lines[2], "MQTT server is not set!");

  // A valid announcement with an empty address sets no broker either.
  fixtures::PrintedLines out2;
  // The port is free again by now. The longer window leaves time for the datagram to be sent and
  // read before the run gives up.
  std::jthread task(
      [&](std::stop_token st) { Receive(st, session, "1", discovery(port, 0ms, 1500ms, out2)); });
  ASSERT_TRUE(out2.waitFor("Start UDP listener..."));
  sendDatagram(port, R"({"mqtt_srv":"","mqtt_user":"u"})");
  ASSERT_TRUE(out2.waitFor("MQTT server is not set!")) << out2.text();
}

SessionOptions sessionOptions(fixtures::PrintedLines& out) {
  SessionOptions so;
  // The session shares the process with the test runner, so it must leave SIGINT alone.
  so.takeSigint = false;
  so.retryDelay = 100ms;
  // A second client in the process takes about 2 s to log in: the trial of a new broker needs it.
  so.connectTimeout = 4s;
  so.keepAlive = 2s;
  so.completionWait = 5s;
  so.print = out.print();
  return so;
}

// An empty password stands for none announced, which keeps the password known so far; it is not
// announced as an empty one.
std::string announcement(const std::string& server, const std::string& user,
                         const std::string& password = "") {
  return announcementPayload(server, user,
                             password.empty() ? std::nullopt : std::optional(password));
}

TEST(OnlineDiscovery, AnnouncementsAreHeardForTheWholeRunAndTheBrokerTakenIsRemembered) {
  fixtures::MosquittoBroker broker;
  fixtures::MqttSubscriber sub(broker, "shoot/target/register/#");
  const int port = fixtures::freePort(/*udp=*/true);
  fixtures::TempDir dir;
  fixtures::PrintedLines out;
  Session session(sessionOptions(out));
  auto options = discovery(port, 50ms, 300ms, out);
  options.brokerFile = dir / "broker.json";
  {
    std::jthread task([&](std::stop_token st) {
      // The run starts without an address and with a wrong password, so a login can succeed only
      // with what the announcements bring.
      Receive(st, session, "4242", options, {"", "shoot", "wrong"});
    });
    // Long after the first window: still heard.
    ASSERT_TRUE(out.waitFor("MQTT server is not set!")) << out.text();
    // The password comes from the first, address and user from the second announcement; the
    // first names a broker that refuses, which is left at once for the second.
    sendDatagram(port, announcement("tcp://127.0.0.1:1", "nobody", "plume3147"));
    // Makes sure that the first announcement has been read before the second goes out.
    ASSERT_TRUE(out.waitFor("Received mqtt_user: nobody"));
    sendDatagram(port, announcement(broker.address(), "shoot"));
    ASSERT_TRUE(out.waitFor("Published register message")) << out.text();
    EXPECT_EQ(sub.waitForMessages(1).size(), 1u);
  }  // the stop request ends the session
  EXPECT_EQ(out.all().back(), "Disconnected from MQTT broker");
  // The file holds the merged settings that worked, not the fields of the last datagram alone.
  EXPECT_EQ(rememberedBroker(dir / "broker.json"),
            (BrokerSettings{broker.address(), "shoot", "plume3147"}));
  EXPECT_EQ(out.text().find("plume3147"), std::string::npos);
}

TEST(OnlineDiscovery, TheRememberedBrokerIsUsedAtStartUntilAnotherIsAnnounced) {
  fixtures::MosquittoBroker first;
  fixtures::MosquittoBroker second;
  fixtures::MqttSubscriber onFirst(first, "shoot/#");
  fixtures::MqttSubscriber onSecond(second, "shoot/#");
  fixtures::TempDir dir;
  const auto file = dir / "broker.json";
  // The file has the right password and the settings passed to Receive a wrong one, so the login
  // below proves that the remembered broker takes precedence.
  ASSERT_TRUE(rememberBroker(file, {first.address(), "shoot", "plume3147"}).ok());
  const int port = fixtures::freePort(/*udp=*/true);
  fixtures::PrintedLines out;
  Session session(sessionOptions(out));
  auto options = discovery(port, 0ms, 1h, out);
  options.brokerFile = file;
  std::jthread task([&](std::stop_token st) {
    Receive(st, session, "4343", options, {"", "shoot", "not-the-password"});
  });
  // No announcement, and the window is far from over.
  ASSERT_TRUE(out.waitFor("Published register message")) << out.text();
  session.QueueScoreMessage("1", 9, 0, 0, 1);
  ASSERT_TRUE(fixtures::eventually(
      [&] { return !bodiesOnTopic(onFirst.messages(), "shoot/score/4343").empty(); }));

  // A new broker: the old session ends cleanly, its status says offline, and the new one is
  // remembered.
  sendDatagram(port, announcement(second.address(), "shoot"));
  ASSERT_TRUE(out.waitFor("Switching to MQTT broker " + second.address())) << out.text();
  // The output still holds the first session's register line, hence the wait for a second.
  ASSERT_TRUE(out.waitFor("Published register message", 2)) << out.text();
  EXPECT_EQ(out.count("Disconnected from MQTT broker"), 1u);
  EXPECT_EQ(rememberedBroker(file), (BrokerSettings{second.address(), "shoot", "plume3147"}));
  const auto statusOnFirst = bodiesOnTopic(onFirst.messages(), "shoot/target/status/4343");
  ASSERT_FALSE(statusOnFirst.empty());
  EXPECT_NE(statusOnFirst.back().find(R"("online":false)"), std::string::npos);
  session.QueueScoreMessage("2", 9, 0, 0, 2);
  ASSERT_TRUE(fixtures::eventually(
      [&] { return !bodiesOnTopic(onSecond.messages(), "shoot/score/4343").empty(); }));
  // Checked after the second report has reached the new broker: the old one still has just the
  // first.
  EXPECT_EQ(bodiesOnTopic(onFirst.messages(), "shoot/score/4343").size(), 1u);
}

TEST(OnlineDiscovery, HostileAnnouncementsNeverStopReportsToAWorkingBroker) {
  fixtures::MosquittoBroker broker;
  fixtures::MqttSubscriber sub(broker, "shoot/score/#", /*durable=*/true);
  // A broker that takes the connection and never answers it.
  const int silentPort = fixtures::freePort();
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(silentPort));
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing ever calls accept. The kernel completes the TCP handshake by itself for connections in
  // the backlog, so a client connects and then waits in vain for the MQTT answer.
  ASSERT_EQ(::listen(silent, 16), 0);

  const int port = fixtures::freePort(/*udp=*/true);
  fixtures::TempDir dir;
  fixtures::PrintedLines out;
  Session session(sessionOptions(out));
  auto options = discovery(port, 0ms, 1h, out);
  options.brokerFile = dir / "broker.json";
  std::jthread task([&](std::stop_token st) { Receive(st, session, "4444", options); });
  ASSERT_TRUE(out.waitFor("Start UDP listener..."));
  sendDatagram(port, announcement(broker.address(), "shoot", "plume3147"));
  ASSERT_TRUE(out.waitFor("Published register message")) << out.text();

  // Wrong JSON types, the silent broker, a malformed address, an overlong host name and, last, the
  // working broker's own address with a wrong password, which must not replace the credentials in
  // use.
  const std::vector<std::string> hostile = {
      R"({"mqtt_srv":["tcp://127.0.0.1:1"],"mqtt_user":"shoot"})",
      R"({"mqtt_srv":"tcp://127.0.0.1:1","mqtt_user":{"a":1},"mqtt_pwd":7})",
      R"({"mqtt_srv":"tcp://127.0.0.1:)" + std::to_string(silentPort) + R"(","mqtt_user":"x"})",
      R"({"mqtt_srv":"nonsense://::::","mqtt_user":"x"})",
      R"({"mqtt_srv":"tcp://)" + std::string(900, 'a') + R"(:1","mqtt_user":"x"})",
      R"({"mqtt_srv":"tcp://127.0.0.1:)" + std::to_string(broker.port()) +
          R"(","mqtt_user":"shoot","mqtt_pwd":"wrong"})",
  };
  // A broker that never answers is tried for its connection time-out while reports go on.
  int made = 0;
  const std::string silentServer = "tcp://127.0.0.1:" + std::to_string(silentPort);
  sendDatagram(port, announcement(silentServer, "shoot", "plume3147"));
  for (int i = 0; i < 5; ++i) {
    ++made;
    session.QueueScoreMessage(std::to_string(made), 9, 0, 0, made);
  }
  ASSERT_TRUE(out.waitFor("MQTT broker " + silentServer + " did not let the target in"))
      << out.text();
  // Then announcements that change several times a second, and broken ones.
  for (int round = 0; round < 3; ++round) {
    for (const auto& h : hostile) {
      sendDatagram(port, h);
      // An address that changes with every datagram.
      sendDatagram(port, announcement("tcp://127.0.0.1:" + std::to_string(20000 + made), "x"));
      ++made;
      session.QueueScoreMessage(std::to_string(made), 9, 0, 0, made);
      std::this_thread::sleep_for(100ms);
    }
  }
  // Five reports during the trial of the silent broker and one for each of 3 x 6 rounds make 23.
  ASSERT_TRUE(fixtures::eventually(
      [&] { return bodiesOnTopic(sub.messages(), "shoot/score/4444").size() >= std::size_t(made); },
      30s))
      << out.text();
  // No disconnect line at all means that the first session is still the one running.
  EXPECT_EQ(out.count("Disconnected from MQTT broker"), 0u) << out.text();
  EXPECT_TRUE(session.Connected());
  EXPECT_EQ(rememberedBroker(dir / "broker.json")->mqttServer, broker.address());
  // Stops and joins Receive first, as it may still be trying the silent socket that is closed
  // next.
  task = {};
  ::close(silent);
}

TEST(OnlineDiscovery, ATargetIdThatCannotNameATopicStartsNoSessionAndSaysWhy) {
  fixtures::MosquittoBroker broker;
  fixtures::TempDir dir;
  // A working broker is remembered, so the target ID is the only thing that can keep the session
  // from starting.
  ASSERT_TRUE(rememberBroker(dir / "broker.json", {broker.address(), "shoot", "plume3147"}).ok());
  fixtures::LogCapture log;
  fixtures::PrintedLines out;
  Session session(sessionOptions(out));
  auto options = discovery(fixtures::freePort(true), 0ms, 1h, out);
  options.brokerFile = dir / "broker.json";
  // A default stop token can never ask for a stop, and the call runs on the test's own thread, so
  // it has to return by itself. The slash is what rules the ID out: it separates levels in an MQTT
  // topic.
  Receive({}, session, "a/b", options);  // returns at once
  EXPECT_TRUE(log.has("cannot name a topic")) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(out.count("Published"), 0u);
}

}  // namespace
}  // namespace brevakt::online
