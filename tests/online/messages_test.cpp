/*
 * Pins down the exact text that the online reporting exchanges with its broker: JSON bodies,
 * topics, broker addresses and printed lines. Outgoing bodies are mostly compared as whole
 * strings, so key order, spacing and escaping all count. Incoming messages go through dispatch(),
 * which prints what it reads and may replace the token. Announcements go through
 * decodeAnnouncement(), which has three outcomes: an error, a success holding nothing, or the
 * settings.
 */
#include "online/messages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "fixtures/printed_lines.h"
#include "online/session.h"

namespace brevakt::online {
namespace {

TEST(OnlineBodies, RegisterAndHeartbeatAreCompactWithSortedKeys) {
  EXPECT_EQ(
      registerBody("123456", 1700000000),
      R"({"mac":"00-00-00-00-00-01","name":"A001","target_id":"123456","timestamp":1700000000,"version":"1.0"})");
  // An empty token is still written as a key with an empty string, not left out.
  EXPECT_EQ(heartbeatBody("7", "", 5),
            R"({"name":"A001","target_id":"7","timestamp":5,"token":"","version":"1.0"})");
  EXPECT_EQ(
      heartbeatBody("7", "t<&>", 5),
      R"({"name":"A001","target_id":"7","timestamp":5,"token":"t\u003c\u0026\u003e","version":"1.0"})");
}

TEST(OnlineBodies, ScoreIsCompactWithSortedKeys) {
  EXPECT_EQ(
      scoreBody("123456", "", "17", 9.5f, 12.5f, -3.25f, 1700000000, 1700000001).value_or(""),
      R"j({"gun_id":"17","position":"(12.500000,-3.250000)","score":9.5,"shoot_timestamp":1700000000,)j"
      R"("status":1000,"target_id":"123456","target_name":"A001","timestamp":1700000001,"token":""})");
  // The no-hit report, a score that float32 cannot hold as 10.3 exactly, and a hostile gun id.
  EXPECT_EQ(
      scoreBody("1", "tok", "g\xff\xe2\x80\xa8", 1000, 1000, 1000, 2, 3).value_or(""),
      R"j({"gun_id":"g\ufffd\u2028","position":"(1000.000000,1000.000000)","score":1000,"shoot_timestamp":2,)j"
      R"("status":1000,"target_id":"1","target_name":"A001","timestamp":3,"token":"tok"})");
  // Widened to double, 10.3f would print as 10.300000190734863; the body must carry the shortest
  // text that names the float.
  EXPECT_NE(scoreBody("1", "", "1", 10.3f, 1, -2.5f, 0, 0)
                .value_or("")
                .find(R"j("position":"(1.000000,-2.500000)","score":10.3,)j"),
            std::string::npos);
}

TEST(OnlineBodies, ScoreThatIsNoNumberIsAnEncodingError) {
  // JSON has no form for NaN or infinity, so the caller gets an error instead of a body that no
  // parser would accept.
  for (float bad : {std::nanf(""), std::numeric_limits<float>::infinity()}) {
    const auto body = scoreBody("1", "", "1", bad, 0, 0, 0, 0);
    ASSERT_FALSE(body.ok());
    EXPECT_NE(body.error().message.find("unsupported value"), std::string::npos)
        << body.error().message;
  }
}

TEST(OnlineTopics, EveryTopicEndsWithTheTargetId) {
  std::vector<std::string> topics;
  // The expected list also fixes the order of kIncoming.
  for (auto which : kIncoming) topics.push_back(incomingTopic(which, "42"));
  EXPECT_EQ(topics, (std::vector<std::string>{"shoot/target/register/result/42",
                                              "shoot/target/heartbeat/result/42",
                                              "shoot/score/result/42", "shoot/finish/result/42",
                                              "shoot/list/42", "shoot/command/42"}));
  EXPECT_EQ(scoreTopic("42"), "shoot/score/42");
}

TEST(OnlineHandlers, PrintWhatArrivesAndTakeOnlyStringTokens) {
  struct Case {
    std::string topic;
    std::string payload;
    std::vector<std::string> lines;
    // The token starts as "old" in each case, so "old" here means it was left alone.
    std::string tokenAfter;
  };
  // The topic decides whether a message is taken: a foreign target_id in the payload is merely
  // printed, while a foreign id in the topic silences the message. A cmd_id of 7.9 prints as 7,
  // and one that is a string prints no line. The list topic is printed raw, so broken JSON is no
  // error there.
  const std::vector<Case> cases = {
      {"shoot/target/register/result/9",
       R"({"target_id":"other","token":"abc"})",
       {"Received Register Result:", "Target ID: other"},
       "abc"},
      {"shoot/target/register/result/9",
       R"({"target_id":"9","token":5})",
       {"Received Register Result:", "Target ID: 9"},
       "old"},
      {"shoot/target/register/result/9",
       R"({"target_id":"9"})",
       {"Received Register Result:", "Target ID: 9"},
       "old"},
      {"shoot/target/heartbeat/result/9",
       R"({"code":"200","target_id":"9"})",
       {"Received HeartBeat:", "Code: 200", "Target ID: 9"},
       "old"},
      {"shoot/score/result/9",
       R"({"gun_name":"G","gun_id":"3","cmd_id":7.9})",
       {"Received Score Result:", "Gun Name: G", "Gun ID: 3", "Command ID: 7"},
       "old"},
      {"shoot/finish/result/9",
       R"({"gun_name":"G","gun_id":"3","cmd_id":-2})",
       {"Received Finish:", "Gun Name: G", "Gun ID: 3", "Command ID: -2"},
       "old"},
      {"shoot/command/9",
       R"({"target_name":"A","target_id":"9","cmd_id":"x"})",
       {"Received command:", "Target Name: A", "Target ID: 9"},
       "old"},
      {"shoot/list/9",
       "not {json",
       {"Received message on list topic: shoot/list/9 - not {json"},
       "old"},
      {"shoot/command/9",
       "[1,2]",
       {"Error decoding JSON: cannot unmarshal array into an object"},
       "old"},
      {"shoot/target/register/result/9", "", {}, "old"},
      {"shoot/score/result/other", R"({"gun_id":"3"})", {}, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic + " " + c.payload);
    common::AtomicString token("old");
    fixtures::PrintedLines out;
    dispatch("9", c.topic, c.payload, token, out.print());
    const auto lines = out.all();
    // An empty payload is checked by prefix only, which leaves the parser's own wording open. Its
    // empty list of lines is therefore not used, unlike that of the foreign topic, where it means
    // that nothing is printed.
    if (c.payload.empty()) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind("Error decoding JSON: ", 0), 0u);
    } else {
      EXPECT_EQ(lines, c.lines);
    }
    EXPECT_EQ(token.load(), c.tokenAfter);
  }
}

TEST(OnlineAnnouncement, DecodeTakesServerUserAndOnlyAStringPassword) {
  auto r =
      decodeAnnouncement(R"({"mqtt_srv":"tcp://h:1883","mqtt_user":"u","mqtt_pwd":"p","x":1})");
  // Two layers are checked: the JSON was readable, and it held the required keys. The unknown key
  // "x" does no harm.
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->server, "tcp://h:1883");
  EXPECT_EQ((*r)->password, "p");
  // A password that is null or a number counts as absent, and the announcement itself still
  // stands.
  EXPECT_FALSE(
      decodeAnnouncement(R"({"mqtt_srv":"s","mqtt_user":"u","mqtt_pwd":null})").value()->password);
  EXPECT_FALSE(
      decodeAnnouncement(R"({"mqtt_srv":"s","mqtt_user":"u","mqtt_pwd":7})").value()->password);
}

TEST(OnlineAnnouncement, MissingKeysGiveNothingAndBrokenJsonAnError) {
  // A user that is not a string counts as missing, and so does everything in a bare null document.
  for (const char* missing :
       {R"({"mqtt_srv":"s","mqtt_user":5})", R"({"mqtt_user":"u"})", "null"}) {
    const auto r = decodeAnnouncement(missing);
    ASSERT_TRUE(r.ok()) << missing;
    EXPECT_FALSE(*r) << missing;
  }
  // Empty text, an array, a string and a cut-off object are errors, since none of them can be read
  // as an object.
  for (const char* bad : {"", "[]", "\"s\"", R"({"mqtt_srv":"s",)"}) {
    EXPECT_FALSE(decodeAnnouncement(bad).ok()) << bad;
  }
}

TEST(OnlineAnnouncement, PayloadHasSortedKeysAndOmitsAnAbsentPassword) {
  EXPECT_EQ(announcementPayload("tcp://h:1", "u", "p&"),
            R"({"mqtt_pwd":"p\u0026","mqtt_srv":"tcp://h:1","mqtt_user":"u"})");
  // The key is left out rather than sent empty, so that a receiver can tell "no password given"
  // from an empty one.
  EXPECT_EQ(announcementPayload("h", "u", std::nullopt), R"({"mqtt_srv":"h","mqtt_user":"u"})");
}

TEST(OnlineBroker, AddressFormsBecomeClientUris) {
  EXPECT_EQ(brokerURI("192.168.1.5:1883"), "tcp://192.168.1.5:1883");
  EXPECT_EQ(brokerURI(":1883"), "tcp://127.0.0.1:1883");
  EXPECT_EQ(brokerURI("mqtt://h:1883"), "tcp://h:1883");
  EXPECT_EQ(brokerURI("mqtts://h:8883"), "ssl://h:8883");
  EXPECT_EQ(brokerURI("tls://h:8883"), "ssl://h:8883");
  EXPECT_EQ(brokerURI("ws://h:80/mqtt"), "ws://h:80/mqtt");
}

TEST(OnlineTopics, ATargetIdMustBeOneTopicLevel) {
  for (const char* ok : {"123456", "A-01", "靶1", " "}) EXPECT_TRUE(validTopicLevel(ok)) << ok;
  // In MQTT a slash separates levels, and + and # are wildcards, so an id with one of them would
  // change which topics match. The explicit length 3 keeps the NUL byte inside the string; without
  // it the text would end at "x" and be valid.
  for (const std::string& bad : {std::string(), std::string("a/b"), std::string("+"),
                                 std::string("1#"), std::string("x\0y", 3)})
    EXPECT_FALSE(validTopicLevel(bad)) << bad;
  // A topic to publish to may have several levels but no wildcard.
  EXPECT_TRUE(validPublishTopic("shoot/score/a/b"));
  EXPECT_FALSE(validPublishTopic("shoot/score/+"));
  EXPECT_EQ(statusTopic("7"), "shoot/target/status/7");
}

TEST(OnlineBodies, StatusIsCompactWithSortedKeys) {
  EXPECT_EQ(statusBody("7",
                       {.camera = "wrong_size",
                        .scene = "bright_spot",
                        .ringWidth = 14.25f,
                        .shotType = "Pistol"},
                       true, 1700000000, "2.0.0"),
            R"({"camera":"wrong_size","online":true,"ring_width":14.25,"scene":"bright_spot",)"
            R"("shot_type":"Pistol","target_id":"7","timestamp":1700000000,"version":"2.0.0"})");
  // Unlike a score, a ring width that is not a number does not fail the body: it is sent as 0.
  EXPECT_EQ(
      statusBody("7", {.camera = "ok", .scene = "ok", .ringWidth = std::nanf(""), .shotType = ""},
                 false, 1, "v"),
      R"({"camera":"ok","online":false,"ring_width":0,"scene":"ok","shot_type":"",)"
      R"("target_id":"7","timestamp":1,"version":"v"})");
}

}  // namespace
}  // namespace brevakt::online
