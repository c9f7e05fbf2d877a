/*
 * Runs Session against real Mosquitto brokers that are stopped, frozen and restarted, and compares
 * the printed lines, the session's own state and what an independent subscriber receives.
 * Session::online blocks, so it runs on its own thread or in a child process, and it must be told
 * to end before that thread is joined. Printed lines accumulate over a test, so waits name how
 * often a line must have appeared by then. Reports carry a running number as gun ID, from which
 * loss, repeats and order are read. Durable subscribers keep their place on the broker over a
 * restart, so a gap in what they receive is the session's.
 */
#include "online/session.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <ctime>
#include <regex>
#include <set>
#include <thread>

#include "brevakt/build_settings.h"
#include "fixtures/child_process.h"
#include "fixtures/eventually.h"
#include "fixtures/mosquitto_broker.h"
#include "fixtures/printed_lines.h"
#include "fixtures/temp_dir.h"
#include "online/messages.h"

namespace brevakt::online {
namespace {

using namespace std::chrono_literals;
using brevakt::fixtures::MosquittoBroker;
using brevakt::fixtures::MqttSubscriber;
using brevakt::fixtures::PrintedLines;

// Short periods let retries, heartbeats and lost connections happen within a test's patience.
// Tests that need another pace change single fields afterwards.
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
    // The space after the topic is part of the prefix, so "shoot/score/7" does not pick up
    // "shoot/score/77 {...}". The order of arrival is kept, which the order checks below depend
    // on.
    if (m.rfind(topic + " ", 0) == 0) out.push_back(m.substr(topic.size() + 1));
  }
  return out;
}

// The body with its building time replaced by T, after checking that time is plausible.
std::string withoutBuildTime(const std::string& body, std::int64_t notBefore) {
  // The opening quote belongs to the pattern, so "shoot_timestamp" is left alone: there an
  // underscore stands before the word, not a quote. That time is given by the test and compared
  // literally.
  static const std::regex ts(R"("timestamp":(\d+))");
  std::smatch m;
  // A body without a building time comes back unchanged and then fails the caller's comparison
  // with a text that contains T.
  if (!std::regex_search(body, m, ts)) return body;
  const std::int64_t t = std::stoll(m[1]);
  EXPECT_GE(t, notBefore);
  // Allows a time one second ahead of this check.
  EXPECT_LE(t, static_cast<std::int64_t>(std::time(nullptr)) + 1);
  return std::regex_replace(body, ts, R"("timestamp":T)");
}

// Keeps a session running for the length of a scope. It refers to the session without owning it,
// so the session must be declared first and is still there for checks after the scope.
class RunningSession {
 public:
  // The strings are captured by value because the thread may use them after the caller's
  // temporaries, such as broker.address(), are gone. The thread starts before session_ is bound,
  // as members are initialised in declaration order; the lambda therefore uses the parameter s and
  // not the member.
  RunningSession(Session& s, const std::string& id, const std::string& server,
                 const std::string& user, const std::string& password)
      : thread_([&s, id, server, user, password] { s.online(id, server, user, password); }),
        session_(s) {}
  ~RunningSession() {
    // The interrupt has to come before the join, since online does not return by itself. Without
    // the join, destroying a running std::thread would end the whole process.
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
  // Lower bound for every building time checked below.
  const std::int64_t start = std::time(nullptr);
  {
    Session session(fastOptions(out));
    // Made before the session has a broker: kept, and sent first once it has one.
    session.SetTargetID("123456");
    session.PublishScoreMessage("99", 1, 2, 3, 4);
    RunningSession running(session, "123456", broker.address(), "shoot", "plume3147");
    ASSERT_TRUE(out.waitFor("Published register message")) << out.text();
    ASSERT_TRUE(out.waitFor("Published heartbeat message", 1));
    session.PublishScoreMessage("17", 9.5f, 12.5f, -3.25f, 1700000000);

    // Plays the server's part: the result for this target carries the token that later messages
    // must show.
    ASSERT_TRUE(fixtures::mqttPublish(broker, "shoot/target/register/result/123456",
                                      R"({"target_id":"123456","token":"tok-1"})"));
    ASSERT_TRUE(fixtures::eventually([&] { return session.accessToken() == "tok-1"; }));
    // Counted after the token is known, so the next heartbeat line belongs to a message that can
    // carry it. That is the one compared as the last heartbeat below.
    const std::size_t beats = out.count("Published heartbeat message");
    ASSERT_TRUE(out.waitFor("Published heartbeat message", beats + 1));
    session.PublishScoreMessage("18", 1000, 1000, 1000, 1700000005);

    ASSERT_TRUE(fixtures::eventually(
        [&] { return bodiesOn(sub.messages(), "shoot/score/123456").size() >= 3; }));
    // The status (QoS 1) may overtake the QoS 2 messages; the others keep their order.
    std::vector<std::string> msgs;
    for (const auto& m : sub.messages()) {
      if (m.rfind("shoot/target/status/", 0) != 0) msgs.push_back(m);
    }
    const auto reg = bodiesOn(msgs, "shoot/target/register/123456");
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(
        withoutBuildTime(reg[0], start),
        R"({"mac":"00-00-00-00-00-01","name":"A001","target_id":"123456","timestamp":T,"version":"1.0"})");
    // The register message comes before every heartbeat.
    EXPECT_EQ(msgs[0].rfind("shoot/target/register/123456 ", 0), 0u) << msgs[0];

    const auto scores = bodiesOn(msgs, "shoot/score/123456");
    ASSERT_EQ(scores.size(), 3u);
    EXPECT_NE(scores[0].find(R"("gun_id":"99")"), std::string::npos) << scores[0];
    // Report 17 was made before the token arrived and so has an empty one, while report 18 has
    // tok-1. The raw strings need the delimiter j because the position ends in a parenthesis
    // followed by a quote, which would close a plain raw string.
    EXPECT_EQ(
        withoutBuildTime(scores[1], start),
        R"j({"gun_id":"17","position":"(12.500000,-3.250000)","score":9.5,"shoot_timestamp":1700000000,)j"
        R"("status":1000,"target_id":"123456","target_name":"A001","timestamp":T,"token":""})");
    EXPECT_EQ(
        withoutBuildTime(scores[2], start),
        R"j({"gun_id":"18","position":"(1000.000000,1000.000000)","score":1000,"shoot_timestamp":1700000005,)j"
        R"("status":1000,"target_id":"123456","target_name":"A001","timestamp":T,"token":"tok-1"})");

    const auto heartbeats = bodiesOn(sub.messages(), "shoot/target/heartbeat/123456");
    // At least two, so that the first, without a token, and the last, with it, are different
    // messages.
    ASSERT_GE(heartbeats.size(), 2u);
    EXPECT_EQ(withoutBuildTime(heartbeats.front(), start),
              R"({"name":"A001","target_id":"123456","timestamp":T,"token":"","version":"1.0"})");
    EXPECT_EQ(
        withoutBuildTime(heartbeats.back(), start),
        R"({"name":"A001","target_id":"123456","timestamp":T,"token":"tok-1","version":"1.0"})");
    EXPECT_EQ(bodiesOn(sub.messages(), "shoot/score/123456").size(), 3u);
    // Everything received has also been confirmed to the session, so nothing is left to send
    // again.
    EXPECT_EQ(session.WaitingReports(), 0u);
  }
  // Ending: six unsubscriptions in table order, then the disconnect.
  const auto lines = out.all();
  // The scope has closed and its thread is joined, so the output is final: six unsubscriptions and
  // one disconnect are its last seven lines.
  std::vector<std::string> tail(lines.end() - 7, lines.end());
  std::vector<std::string> expected;
  for (auto which : kIncoming)
    expected.push_back("Unsubscribed from topic: " + incomingTopic(which, "123456"));
  expected.push_back("Disconnected from MQTT broker");
  EXPECT_EQ(tail, expected) << out.text();
  // One subscription for each of the six topics and a single connection show that the session
  // never had to reconnect.
  EXPECT_EQ(out.count("Subscribed to topic: "), 6u);
  EXPECT_EQ(out.count("Connected to MQTT broker"), 1u);
}

TEST(OnlineSession, NothingIsPublishedAfterTheEnd) {
  MosquittoBroker broker;
  MqttSubscriber sub(broker, "shoot/score/#");
  PrintedLines out;
  Session session(fastOptions(out));
  // A plain thread, because the session has to be ended and joined in the middle of the test and
  // then used again.
  std::thread t([&] { session.online("5", broker.address(), "shoot", "plume3147"); });
  ASSERT_TRUE(out.waitFor("Published register message")) << out.text();
  session.Interrupt();
  t.join();
  const std::size_t linesAtEnd = out.all().size();
  session.PublishScoreMessage("1", 5, 0, 0, 0);
  session.PublishHeartbeatMessage();
  EXPECT_EQ(out.all().size(), linesAtEnd) << out.text();
  // The marker replaces a fixed pause. A report that had slipped out would have been sent earlier
  // on the same topic, so finding the marker alone shows that there was none.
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
  // Report 1 has arrived before the stop, which leaves reports 2 to 4 as the ones made without a
  // broker.
  ASSERT_EQ(sub.waitForMessages(1).size(), 1u);

  broker.stop();
  // The client has noticed the loss from here on, so the next reports cannot count on the old
  // connection.
  ASSERT_TRUE(out.waitFor("Connection lost: ")) << out.text();
  for (int i = 2; i <= 4; ++i) session.PublishScoreMessage(std::to_string(i), 9.1f, 0, 0, i);
  const std::size_t beats = out.count("Published heartbeat message");
  broker.start();

  // The first connection has printed this line once already; the second is the reconnect.
  ASSERT_TRUE(out.waitFor("Connected to MQTT broker", 2)) << out.text();
  ASSERT_TRUE(out.waitFor("Published heartbeat message", beats + 1)) << out.text();
  // The total over both connections: one report from before the restart and three from after it.
  // Exactly four also means that none came twice.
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
  // Taken after the loss, so the count covers what the subscriber got over the first connection.
  const std::size_t received = sub.messages().size();
  const std::size_t printed = out.count("Published heartbeat message");
  ASSERT_TRUE(out.waitFor("Published heartbeat message", printed + 2)) << out.text();
  EXPECT_EQ(out.count("Error publishing heartbeat"), 0u) << out.text();
  // Counted again, as more heartbeats than the two waited for may have been made by now.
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

// Runs once for each way of reporting: false publishes directly, true goes through the queue.
TEST_P(BrokerHangs, ReportsMadeWhileTheBrokerHangsAreSentAgain) {
  const bool queued = GetParam();
  MosquittoBroker broker;
  PrintedLines out;
  auto options = fastOptions(out);
  // A shorter keep-alive makes the client give up the frozen broker sooner.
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
  // More than the number made is accepted here, because a report sent again may arrive twice. The
  // first ones must still be 1, 2 and so on in order.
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
    // Three failed retries after the first failure show that the session goes on trying.
    ASSERT_TRUE(out.waitFor("Error reconnecting to MQTT broker: ", 3)) << out.text();
    // Made with no connection, so it must not be printed as published; the count of zero below
    // includes it.
    session.PublishScoreMessage("1", 1, 1, 1, 1);
  }
  EXPECT_EQ(out.text().find("not-the-password"), std::string::npos);
  EXPECT_EQ(out.count("Connected to MQTT broker"), 0u);
  EXPECT_EQ(out.count("Published"), 0u);
  const auto lines = out.all();
  // The line names the pause that really follows (5 s by default).
  EXPECT_NE(lines.back().find("Retrying in 0.1 seconds..."), std::string::npos) << lines.back();
}

// A session may end while its client is away reconnecting by itself: the end is clean and the
// next run of the same session connects again.
TEST(OnlineSession, EndsCleanlyWhileItsClientReconnects) {
  MosquittoBroker broker;
  PrintedLines out;
  Session session(fastOptions(out));
  session.SetTargetID("77");
  for (std::size_t run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    std::thread t([&] { session.online("77", broker.address(), "shoot", "plume3147"); });
    // The output spans both runs, so run 2 waits for the second register line and not for the one
    // left by run 1.
    ASSERT_TRUE(out.waitFor("Published register message", run)) << out.text();
    broker.stop();
    ASSERT_TRUE(out.waitFor("Connection lost: ", run)) << out.text();
    session.EndConnection();
    // The join returning at all is part of the test: the end must not wait for a broker that is
    // down.
    t.join();
    EXPECT_EQ(out.all().back(), "Disconnected from MQTT broker");
    // Brings the broker back for the next run, which uses the same session object again.
    broker.start();
  }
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
  // Nothing else asks the session to end, so the join returns only because of the signal.
  t.join();
  EXPECT_EQ(out.all().back(), "Disconnected from MQTT broker");
  ::raise(SIGINT);  // a second one has no effect, the process goes on
  // Reaching this line shows that the process survived, and the unchanged last line that the ended
  // session printed nothing more.
  EXPECT_EQ(out.all().back(), "Disconnected from MQTT broker");
}

// The gun IDs of score reports as received, and what that says about loss and order.
struct Received {
  std::vector<int> guns;
  std::set<int> distinct() const { return {guns.begin(), guns.end()}; }
  // For guns 1, 2, 2, 3 this is 4 - 3 = 1.
  std::size_t duplicates() const { return guns.size() - distinct().size(); }
  // First arrivals in the order made.
  bool inOrder() const {
    std::set<int> seen;
    int last = 0;
    for (int g : guns) {
      // A repeat says nothing about order and is skipped: 1, 2, 1, 3 is in order, while 1, 3, 2 is
      // not, as 2 arrives for the first time after 3. A gap such as 1, 3 passes too; loss is
      // checked through distinct().
      if (!seen.insert(g).second) continue;
      if (g < last) return false;
      last = g;
    }
    return true;
  }
};

Received scoresOf(const std::vector<std::string>& messages, const std::string& topic) {
  static const std::regex gun(R"re("gun_id":"(\d+)")re");
  Received r;
  for (const auto& body : bodiesOn(messages, topic)) {
    std::smatch m;
    // Takes in only bodies with a numeric gun ID, so other messages on the topic do not count as
    // reports.
    if (std::regex_search(body, m, gun)) r.guns.push_back(std::stoi(m[1]));
  }
  return r;
}

bool allArrived(const MqttSubscriber& sub, const std::string& topic, int n) {
  return fixtures::eventually(
      [&] {
        // Counts distinct IDs, so that a report arriving twice cannot stand in for a missing one.
        return scoresOf(sub.messages(), topic).distinct().size() >= static_cast<std::size_t>(n);
      },
      30s);
}

TEST(OnlineDelivery, NoReportIsLostToABrokerThatIsLateOrRestarted) {
  MosquittoBroker broker;
  MqttSubscriber sub(broker, "shoot/score/81", /*durable=*/true);
  // Stopped only after the durable subscription is in place, so that the broker knows the
  // subscriber when it comes back.
  broker.stop();
  PrintedLines out;
  auto options = fastOptions(out);
  fixtures::TempDir dir;
  options.pendingFile = dir / "pending.jsonl";
  Session session(options);
  // As the program does at start: reports made before the first connection name the target.
  session.SetTargetID("81");
  RunningSession running(session, "81", broker.address(), "shoot", "plume3147");
  int made = 0;
  // Numbers run on over all calls: 10 + 10 + 5 + 10 + 10 + 10 = 55 reports, with IDs 1 to 55.
  auto make = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ++made;
      session.QueueScoreMessage(std::to_string(made), 9, 0, 0, made);
    }
  };
  make(10);  // before the broker is there at all
  ASSERT_TRUE(out.waitFor("Error connecting to MQTT broker: ")) << out.text();
  broker.start();
  ASSERT_TRUE(out.waitFor("Published register message")) << out.text();
  make(10);
  // The subscriber has all so far, so that nothing of its own is in flight at the stop: what is
  // in flight is the target's.
  ASSERT_TRUE(allArrived(sub, "shoot/score/81", made))
      << "waiting " << session.WaitingReports() << "\n"
      << out.text() << broker.log();
  make(5);
  broker.stop();  // in the middle of the stream
  // These may be made before the client has noticed the stop, the next ten after it, and the last
  // ten while it is finding its way back.
  make(10);
  ASSERT_TRUE(out.waitFor("Connection lost: ")) << out.text();
  make(10);
  broker.start();
  make(10);
  ASSERT_TRUE(allArrived(sub, "shoot/score/81", made)) << "waiting " << session.WaitingReports()
                                                       << " missing " <<
      [&] {
        // Lists the missing IDs for the failure message. Streamed values are evaluated only when
        // the assertion fails, so this costs nothing otherwise.
        std::string m;
        const auto got = scoresOf(sub.messages(), "shoot/score/81").distinct();
        for (int i = 1; i <= made; ++i)
          if (!got.count(i)) m += std::to_string(i) + " ";
        return m;
      }() << broker.log();
  const Received r = scoresOf(sub.messages(), "shoot/score/81");
  EXPECT_EQ(r.distinct().size(), static_cast<std::size_t>(made));
  EXPECT_TRUE(r.inOrder()) << ::testing::PrintToString(r.guns) << out.text() << broker.log();
  ::testing::Test::RecordProperty("duplicates", static_cast<int>(r.duplicates()));
  // The confirmation reaches the session later than the report reaches the subscriber, so the
  // count may take a moment to fall to zero.
  EXPECT_TRUE(fixtures::eventually([&] { return session.WaitingReports() == 0; }));
}

TEST(OnlineDelivery, ReportsOnDiskWhenTheProcessIsKilledAreSentByTheNextStart) {
  MosquittoBroker broker;
  MqttSubscriber sub(broker, "shoot/score/82", /*durable=*/true);
  // With the broker down, the child can deliver nothing, and all 25 reports have to come from its
  // file.
  broker.stop();
  fixtures::TempDir dir;
  const auto file = dir / "pending.jsonl";
  {
    fixtures::ChildProcess child(
        {.program = std::filesystem::path(BREVAKT_BIN_DIR) / "online_session_child",
         .args = {broker.address(), "82", file.string(), "25"},
         .workDir = dir.path(),
         .env = {},
         .outputFile = dir / "child.out"});
    // The child prints this after flushing its reports, so killing it earlier could find them not
    // yet kept.
    ASSERT_TRUE(child.waitForOutput("made", 20s)) << child.output();
    child.signal(SIGKILL);
    // The child must be gone before the new session opens the same file.
    ASSERT_TRUE(child.wait(10s));
  }
  broker.start();
  PrintedLines out;
  auto options = fastOptions(out);
  options.pendingFile = file;
  Session session(options);
  // Checked before online runs: the constructor alone has read the reports back.
  EXPECT_EQ(session.WaitingReports(), 25u);
  RunningSession running(session, "82", broker.address(), "shoot", "plume3147");
  ASSERT_TRUE(allArrived(sub, "shoot/score/82", 25)) << out.text();
  const Received r = scoresOf(sub.messages(), "shoot/score/82");
  EXPECT_TRUE(r.inOrder()) << ::testing::PrintToString(r.guns) << out.text() << broker.log();
  EXPECT_EQ(r.guns.front(), 1);
  EXPECT_TRUE(fixtures::eventually([&] { return session.WaitingReports() == 0; }));
}

TEST(OnlineStatus, RetainedWithALastWillThatSaysOffline) {
  MosquittoBroker broker;
  MqttSubscriber live(broker, "shoot/target/status/#");
  fixtures::TempDir dir;
  // The values are those the child sets before it connects. The version comes from the build
  // settings, so a new version needs no change here.
  const std::string expectedOnline =
      std::string(R"({"camera":"lost","online":true,"ring_width":14.5,"scene":"ok",)") +
      R"("shot_type":"Pistol","target_id":"83","timestamp":T,"version":")" +
      brevakt::build::kVersion + R"("})";
  std::string expectedOffline = expectedOnline;
  // The only "true" in the text is the value of online, so the offline status differs from the
  // online one in that word and its building time.
  expectedOffline.replace(expectedOffline.find("true"), 4, "false");
  const std::int64_t start = std::time(nullptr);
  {
    fixtures::ChildProcess child(
        {.program = std::filesystem::path(BREVAKT_BIN_DIR) / "online_session_child",
         .args = {broker.address(), "83", (dir / "p.jsonl").string(), "0"},
         .workDir = dir.path(),
         .env = {},
         .outputFile = dir / "child.out"});
    ASSERT_TRUE(child.waitForOutput("connected", 20s)) << child.output();
    const auto first = bodiesOn(live.waitForMessages(1), "shoot/target/status/83");
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(withoutBuildTime(first[0], start), expectedOnline);
    // Each heartbeat sends it again.
    ASSERT_GE(live.waitForMessages(2).size(), 2u) << child.output();
    // Gone without a word: the broker tells with the last will.
    child.signal(SIGKILL);
    ASSERT_TRUE(child.wait(10s));
  }
  // The broker publishes the will once it sees the connection gone, some time after the kill, so
  // the last status is polled.
  ASSERT_TRUE(fixtures::eventually([&] {
    const auto all = bodiesOn(live.messages(), "shoot/target/status/83");
    return !all.empty() && all.back().find(R"("online":false)") != std::string::npos;
  }));
  EXPECT_EQ(withoutBuildTime(bodiesOn(live.messages(), "shoot/target/status/83").back(), start),
            expectedOffline);
  // Retained: a range view that starts later learns it at once.
  MqttSubscriber later(broker, "shoot/target/status/83");
  const auto kept = bodiesOn(later.waitForMessages(1), "shoot/target/status/83");
  // A broker keeps one retained message for a topic, so the newcomer gets the offline status and
  // none of the earlier ones.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(withoutBuildTime(kept[0], start), expectedOffline);
}

TEST(OnlineStatus, EveryChangeIsPublishedAndACleanEndSaysOffline) {
  MosquittoBroker broker;
  MqttSubscriber live(broker, "shoot/target/status/84");
  PrintedLines out;
  auto options = fastOptions(out);
  options.heartbeatPeriod = 1h;  // only changes publish here
  Session session(options);
  {
    RunningSession running(session, "84", broker.address(), "shoot", "plume3147");
    ASSERT_TRUE(out.waitFor("Published register message")) << out.text();
    // The status sent on connecting has to arrive before the changes below, so that it is the
    // first in the list.
    ASSERT_EQ(live.waitForMessages(1).size(), 1u);
    session.SetStatus({.camera = "frozen", .scene = "ok", .ringWidth = 13, .shotType = "Rifle"});
    session.SetStatus({.camera = "frozen", .scene = "ok", .ringWidth = 13, .shotType = "Rifle"});
    session.SetStatus({.camera = "ok", .scene = "dark", .ringWidth = 13, .shotType = "Rifle"});
    ASSERT_TRUE(fixtures::eventually([&] {
      const auto got = bodiesOn(live.messages(), "shoot/target/status/84");
      // Taking the last element needs a list that is not empty, which the wait for the first
      // status has ensured.
      return got.back().find(R"("scene":"dark")") != std::string::npos;
    }));
    const auto got = bodiesOn(live.messages(), "shoot/target/status/84");
    // Before any SetStatus call the session reports these defaults. The text stops at the opening
    // quote of the shot type, whose default is not fixed here.
    EXPECT_NE(
        got[0].find(R"({"camera":"ok","online":true,"ring_width":0,"scene":"ok","shot_type":"")"),
        std::string::npos)
        << got[0];
    // The second call changed nothing; a status can be skipped when a newer one is already due.
    EXPECT_NE(got.back().find(R"("camera":"ok","online":true,"ring_width":13,"scene":"dark")"),
              std::string::npos)
        << got.back();
  }
  // The scope has ended the session by an interrupt, so this offline status comes from a clean
  // end.
  ASSERT_TRUE(fixtures::eventually([&] {
    return bodiesOn(live.messages(), "shoot/target/status/84").back().find(R"("online":false)") !=
           std::string::npos;
  }));
  // At most the first status, frozen, dark and offline. The repeated SetStatus call would make a
  // fifth if it were published.
  EXPECT_LE(bodiesOn(live.messages(), "shoot/target/status/84").size(), 4u);
}

}  // namespace
}  // namespace brevakt::online
