#include "online/session.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <ctime>
#include <regex>
#include <thread>

#include "fixtures/eventually.h"
#include "fixtures/mosquitto_broker.h"
#include "fixtures/printed_lines.h"
#include "online/messages.h"

namespace brevakt::online {
namespace {

using namespace std::chrono_literals;
using brevakt::fixtures::MosquittoBroker;
using brevakt::fixtures::MqttSubscriber;
using brevakt::fixtures::PrintedLines;

SessionOptions fastOptions(PrintedLines& out) {
  SessionOptions o;
  o.retryDelay = 100ms;
  o.subscribeWait = 200ms;
  o.heartbeatPeriod = 300ms;
  o.keepAlive = 2s;
  o.completionWait = 5s;
  o.takeSigint = false;
  o.print = out.print();
  return o;
}

// "topic payload" lines of a subscriber on one topic.
std::vector<std::string> bodiesOn(const std::vector<std::string>& messages,
                                  const std::string& topic) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    if (m.rfind(topic + " ", 0) == 0) out.push_back(m.substr(topic.size() + 1));
  }
  return out;
}

// The body with its building time replaced by T, after checking that time is plausible.
std::string withoutBuildTime(const std::string& body, std::int64_t notBefore) {
  static const std::regex ts(R"("timestamp":(\d+))");
  std::smatch m;
  if (!std::regex_search(body, m, ts)) return body;
  const std::int64_t t = std::stoll(m[1]);
  EXPECT_GE(t, notBefore);
  EXPECT_LE(t, static_cast<std::int64_t>(std::time(nullptr)) + 1);
  return std::regex_replace(body, ts, R"("timestamp":T)");
}

class RunningSession {
 public:
  RunningSession(Session& s, const std::string& id, const std::string& server,
                 const std::string& user, const std::string& password)
      : thread_([&s, id, server, user, password] { s.online(id, server, user, password); }),
        session_(s) {}
  ~RunningSession() {
    session_.Interrupt();
    thread_.join();
  }

 private:
  std::thread thread_;
  Session& session_;
};

TEST(OnlineSession, RegistersThenHeartbeatsAndReportsScoresWithTheToken) {
  MosquittoBroker broker;
  MqttSubscriber sub(broker, "shoot/#");
  PrintedLines out;
  const std::int64_t start = std::time(nullptr);
  {
    Session session(fastOptions(out));
    // Before the session is connected a report goes nowhere, now or later.
    session.PublishScoreMessage("99", 1, 2, 3, 4);
    RunningSession running(session, "123456", broker.address(), "shoot", "plume3147");
    ASSERT_TRUE(out.waitFor("Published register message")) << out.text();
    ASSERT_TRUE(out.waitFor("Published heartbeat message", 1));
    session.PublishScoreMessage("17", 9.5f, 12.5f, -3.25f, 1700000000);

    ASSERT_TRUE(fixtures::mqttPublish(broker, "shoot/target/register/result/123456",
                                      R"({"target_id":"123456","token":"tok-1"})"));
    ASSERT_TRUE(fixtures::eventually([&] { return session.accessToken() == "tok-1"; }));
    const std::size_t beats = out.count("Published heartbeat message");
    ASSERT_TRUE(out.waitFor("Published heartbeat message", beats + 1));
    session.PublishScoreMessage("18", 1000, 1000, 1000, 1700000005);

    const auto msgs = sub.waitForMessages(6);
    const auto reg = bodiesOn(msgs, "shoot/target/register/123456");
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(
        withoutBuildTime(reg[0], start),
        R"({"mac":"00-00-00-00-00-01","name":"A001","target_id":"123456","timestamp":T,"version":"1.0"})");
    // The register message comes before every heartbeat.
    EXPECT_EQ(msgs[0].rfind("shoot/target/register/123456 ", 0), 0u) << msgs[0];

    const auto scores = bodiesOn(sub.waitForMessages(msgs.size() + 1, 3s), "shoot/score/123456");
    ASSERT_EQ(scores.size(), 2u);
    EXPECT_EQ(
        withoutBuildTime(scores[0], start),
        R"j({"gun_id":"17","position":"(12.500000,-3.250000)","score":9.5,"shoot_timestamp":1700000000,)j"
        R"("status":1000,"target_id":"123456","target_name":"A001","timestamp":T,"token":""})");
    EXPECT_EQ(
        withoutBuildTime(scores[1], start),
        R"j({"gun_id":"18","position":"(1000.000000,1000.000000)","score":1000,"shoot_timestamp":1700000005,)j"
        R"("status":1000,"target_id":"123456","target_name":"A001","timestamp":T,"token":"tok-1"})");

    const auto heartbeats = bodiesOn(sub.messages(), "shoot/target/heartbeat/123456");
    ASSERT_GE(heartbeats.size(), 2u);
    EXPECT_EQ(withoutBuildTime(heartbeats.front(), start),
              R"({"name":"A001","target_id":"123456","timestamp":T,"token":"","version":"1.0"})");
    EXPECT_EQ(
        withoutBuildTime(heartbeats.back(), start),
        R"({"name":"A001","target_id":"123456","timestamp":T,"token":"tok-1","version":"1.0"})");
    EXPECT_EQ(bodiesOn(sub.messages(), "shoot/score/123456").size(), 2u)
        << "the early report was sent after all";
  }
  // Ending: six unsubscriptions in table order, then the disconnect.
  const auto lines = out.all();
  std::vector<std::string> tail(lines.end() - 7, lines.end());
  std::vector<std::string> expected;
  for (auto which : kIncoming)
    expected.push_back("Unsubscribed from topic: " + incomingTopic(which, "123456"));
  expected.push_back("Disconnected from MQTT broker");
  EXPECT_EQ(tail, expected) << out.text();
  EXPECT_EQ(out.count("Subscribed to topic: "), 6u);
  EXPECT_EQ(out.count("Connected to MQTT broker"), 1u);
}

TEST(OnlineSession, NothingIsPublishedAfterTheEnd) {
  MosquittoBroker broker;
  MqttSubscriber sub(broker, "shoot/score/#");
  PrintedLines out;
  Session session(fastOptions(out));
  std::thread t([&] { session.online("5", broker.address(), "shoot", "plume3147"); });
  ASSERT_TRUE(out.waitFor("Published register message")) << out.text();
  session.Interrupt();
  t.join();
  const std::size_t linesAtEnd = out.all().size();
  session.PublishScoreMessage("1", 5, 0, 0, 0);
  session.PublishHeartbeatMessage();
  EXPECT_EQ(out.all().size(), linesAtEnd) << out.text();
  ASSERT_TRUE(fixtures::mqttPublish(broker, "shoot/score/5", "marker"));
  EXPECT_EQ(sub.waitForMessages(1), std::vector<std::string>{"shoot/score/5 marker"});
}

TEST(OnlineSession, SurvivesABrokerRestartWithoutLosingReports) {
  MosquittoBroker broker;
  PrintedLines out;
  Session session(fastOptions(out));
  RunningSession running(session, "77", broker.address(), "shoot", "plume3147");
  ASSERT_TRUE(out.waitFor("Published register message")) << out.text();
  // Durable: it keeps its subscription on the broker through the restart.
  MqttSubscriber sub(broker, "shoot/score/77", /*durable=*/true);
  session.PublishScoreMessage("1", 9.1f, 0, 0, 1);
  ASSERT_EQ(sub.waitForMessages(1).size(), 1u);

  broker.stop();
  ASSERT_TRUE(out.waitFor("Connection lost: ")) << out.text();
  for (int i = 2; i <= 4; ++i) session.PublishScoreMessage(std::to_string(i), 9.1f, 0, 0, i);
  const std::size_t beats = out.count("Published heartbeat message");
  broker.start();

  ASSERT_TRUE(out.waitFor("Connected to MQTT broker", 2)) << out.text();
  ASSERT_TRUE(out.waitFor("Published heartbeat message", beats + 1)) << out.text();
  const auto scores = bodiesOn(sub.waitForMessages(4), "shoot/score/77");
  ASSERT_EQ(scores.size(), 4u) << out.text();
  for (int i = 1; i <= 4; ++i) {
    EXPECT_NE(
        scores[static_cast<std::size_t>(i - 1)].find("\"gun_id\":\"" + std::to_string(i) + "\""),
        std::string::npos);
  }
  // The subscriptions are back: a register result still reaches the target.
  ASSERT_TRUE(out.waitFor("Subscribed to topic: ", 12)) << out.text();
  ASSERT_TRUE(
      fixtures::mqttPublish(broker, "shoot/target/register/result/77", R"({"token":"after"})"));
  EXPECT_TRUE(fixtures::eventually([&] { return session.accessToken() == "after"; }));
}

TEST(OnlineSession, HeartbeatsWhileReconnectingAreHandedToTheClientAndDeliveredLater) {
  MosquittoBroker broker;
  PrintedLines out;
  auto options = fastOptions(out);
  // The client stays away long enough for several heartbeat ticks.
  options.minReconnectDelay = 2s;
  Session session(options);
  RunningSession running(session, "79", broker.address(), "shoot", "plume3147");
  ASSERT_TRUE(out.waitFor("Published register message")) << out.text();
  MqttSubscriber sub(broker, "shoot/target/heartbeat/79", /*durable=*/true);
  ASSERT_FALSE(sub.waitForMessages(1).empty()) << out.text();

  broker.stop();
  ASSERT_TRUE(out.waitFor("Connection lost: ")) << out.text();
  const std::size_t received = sub.messages().size();
  const std::size_t printed = out.count("Published heartbeat message");
  ASSERT_TRUE(out.waitFor("Published heartbeat message", printed + 2)) << out.text();
  EXPECT_EQ(out.count("Error publishing heartbeat"), 0u) << out.text();
  const std::size_t whileAway = out.count("Published heartbeat message") - printed;
  broker.start();

  ASSERT_TRUE(out.waitFor("Connected to MQTT broker", 2)) << out.text();
  // Every heartbeat made while away reaches the broker once the client is back.
  EXPECT_GE(sub.waitForMessages(received + whileAway, 20s).size(), received + whileAway)
      << out.text();
}

// Reports published directly, and reports queued by the camera loop's way, which must come out
// in their order all the same.
class BrokerHangs : public ::testing::TestWithParam<bool> {};

TEST_P(BrokerHangs, ReportsMadeWhileTheBrokerHangsAreSentAgain) {
  const bool queued = GetParam();
  MosquittoBroker broker;
  PrintedLines out;
  auto options = fastOptions(out);
  options.keepAlive = 1s;
  Session session(options);
  RunningSession running(session, "78", broker.address(), "shoot", "plume3147");
  ASSERT_TRUE(out.waitFor("Published register message")) << out.text();
  MqttSubscriber sub(broker, "shoot/score/78", /*durable=*/true);

  // A broker that stops answering keeps the connection open: reports go out and are never
  // confirmed, until the keep-alive gives the connection up.
  broker.freeze();
  const int reports = queued ? 3 : 2;
  for (int i = 1; i <= reports; ++i) {
    if (queued)
      session.QueueScoreMessage(std::to_string(i), 8, 0, 0, i);
    else
      session.PublishScoreMessage(std::to_string(i), 8, 0, 0, i);
  }
  ASSERT_TRUE(out.waitFor("Connection lost: ")) << out.text();
  broker.thaw();
  session.FlushScoreMessages();

  const auto scores =
      bodiesOn(sub.waitForMessages(static_cast<std::size_t>(reports)), "shoot/score/78");
  ASSERT_GE(scores.size(), static_cast<std::size_t>(reports)) << out.text();
  for (int i = 0; i < reports; ++i) {
    EXPECT_NE(
        scores[static_cast<std::size_t>(i)].find("\"gun_id\":\"" + std::to_string(i + 1) + "\""),
        std::string::npos)
        << scores[static_cast<std::size_t>(i)];
  }
}

INSTANTIATE_TEST_SUITE_P(OnlineSession, BrokerHangs, ::testing::Values(false, true));

TEST(OnlineSession, WrongCredentialsAreRetriedWithoutEnd) {
  MosquittoBroker broker;
  PrintedLines out;
  Session session(fastOptions(out));
  {
    RunningSession running(session, "8", broker.address(), "shoot", "not-the-password");
    ASSERT_TRUE(out.waitFor("Error connecting to MQTT broker: ")) << out.text();
    ASSERT_TRUE(out.waitFor("Error reconnecting to MQTT broker: ", 3)) << out.text();
    session.PublishScoreMessage("1", 1, 1, 1, 1);
  }
  EXPECT_EQ(out.text().find("not-the-password"), std::string::npos);
  EXPECT_EQ(out.count("Connected to MQTT broker"), 0u);
  EXPECT_EQ(out.count("Published"), 0u);
  const auto lines = out.all();
  // The line names the pause that really follows (5 s by default).
  EXPECT_NE(lines.back().find("Retrying in 0.1 seconds..."), std::string::npos) << lines.back();
}

TEST(OnlineSession, SigintEndsOnlyTheSession) {
  MosquittoBroker broker;
  PrintedLines out;
  auto options = fastOptions(out);
  options.takeSigint = true;
  Session session(options);
  std::thread t([&] { session.online("9", broker.address(), "shoot", "plume3147"); });
  ASSERT_TRUE(out.waitFor("Published register message")) << out.text();
  // The handler is in place once the session waits; the first heartbeat comes after that.
  ASSERT_TRUE(out.waitFor("Published heartbeat message"));
  ::raise(SIGINT);
  t.join();
  EXPECT_EQ(out.all().back(), "Disconnected from MQTT broker");
  ::raise(SIGINT);  // a second one has no effect, the process goes on
  EXPECT_EQ(out.all().back(), "Disconnected from MQTT broker");
}

}  // namespace
}  // namespace brevakt::online
