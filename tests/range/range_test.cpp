// The range's own logic on a real SQLite file: what each message stores and answers, what bad
// input does (one log line, nothing else), the CSV export and the officer's password.

#include "range/range.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "fixtures/log_capture.h"
#include "fixtures/temp_dir.h"
#include "range/mqtt_link.h"
#include "range/settings.h"
#include "range/store.h"
#include "range/web.h"

namespace brevakt::range {
namespace {

using fixtures::LogCapture;
using fixtures::TempDir;
using nlohmann::json;

// Builds the JSON a target sends for one shot. The position goes in as given text, so a test can
// pass a malformed one, and an empty token stands for a target that holds none. target_id stays
// "T1" even when a test sends the body on the topic of T2 or T3, so there the range must take the
// target from the topic.
std::string scoreBody(const std::string& gun, double score, const std::string& pos, long ts,
                      const std::string& token) {
  return json{{"gun_id", gun},  {"position", pos},   {"score", score}, {"shoot_timestamp", ts},
              {"status", 1000}, {"target_id", "T1"}, {"token", token}}
      .dump();
}

struct Published {
  std::string topic, payload;
};

// Runs a Range on a database file in a temporary directory. What it publishes is collected in out,
// and its clock is the member now, so a test drives it with onMessage alone, without a broker. The
// callback fills out before onMessage returns, which is why tests read out.back() right after a
// call.
class RangeTest : public ::testing::Test {
 protected:
  RangeTest() {
    auto s = Store::open(dir / "range.db");
    EXPECT_TRUE(s) << s.error().message;
    store = std::move(*s);
    range = std::make_unique<Range>(
        *store, hub,
        [this](const std::string& t, const std::string& p) {
          out.push_back({t, p});
        },
        Limits{}, [this] { return now; });
  }

  // Registers T1 and takes the token from the answer just published. Each call gives T1 a new
  // token and makes the earlier one stale, and it also leaves one more entry in out and one more
  // register event in the store.
  std::string registerT1() {
    range->onMessage(
        "shoot/target/register/T1",
        R"({"mac":"00-00-00-00-00-01","name":"A001","target_id":"T1","timestamp":1,"version":"1.0"})");
    return json::parse(out.back().payload).at("token").get<std::string>();
  }

  // Members are destroyed in reverse order, so range goes before the store and hub it was given,
  // and the directory goes after the store has let go of its file.
  TempDir dir;
  Hub hub;
  std::unique_ptr<Store> store;
  std::unique_ptr<Range> range;
  std::vector<Published> out;
  // Stands still until a test moves it, so silence can be tested without waiting.
  std::int64_t now = 1'800'000'000;
};

TEST_F(RangeTest, AnswersEachTopicAsTheTargetsExpectAndStoresFirst) {
  const std::string token = registerT1();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].topic, "shoot/target/register/result/T1");
  EXPECT_EQ(out[0].payload, R"({"target_id":"T1","token":")" + token + "\"}");
  EXPECT_EQ(token.size(), 32u);
  // This second registration replaces the token, so the messages below must carry current instead,
  // and the register count at the end is 2.
  EXPECT_NE(registerT1(), token) << "a fresh token per registration";
  const std::string current = json::parse(out.back().payload).at("token");

  range->onMessage("shoot/target/heartbeat/T1",
                   R"({"name":"A001","target_id":"T1","timestamp":2,"token":")" + current +
                       R"(","version":"1.0"})");
  EXPECT_EQ(out.back().topic, "shoot/target/heartbeat/result/T1");
  EXPECT_EQ(out.back().payload, R"({"code":200,"target_id":"T1"})");

  range->onMessage("shoot/score/T1", scoreBody("17", 9.5, "(12.500000,-3.250000)", 100, current));
  EXPECT_EQ(out.back().topic, "shoot/score/result/T1");
  const auto answer = json::parse(out.back().payload);
  // The command id is not known beforehand, so the text is compared only up to it: the ten
  // characters of {"cmd_id": must open the answer. The other fields are read from the parsed JSON.
  EXPECT_EQ(out.back().payload.substr(0, 10), R"({"cmd_id":)");
  EXPECT_EQ(answer.at("gun_id"), "17");
  EXPECT_EQ(answer.at("gun_name"), "17");

  const auto shots = store->shots({});
  ASSERT_EQ(shots.size(), 1u);
  // The command id is the id of the stored row, so the shot has to be in the database before the
  // answer can be written.
  EXPECT_EQ(answer.at("cmd_id"), shots[0].id);
  // 12.5 and -3.25 have exact binary values, so plain equality holds after the text is parsed and
  // stored.
  EXPECT_EQ(shots[0].x, 12.5);
  EXPECT_EQ(shots[0].y, -3.25);
  EXPECT_TRUE(shots[0].tokenOk);
  EXPECT_EQ(store->countEvents("register"), 2);
  EXPECT_EQ(store->countEvents("heartbeat"), 1);
}

// A target may send a report again, for instance when the answer was lost. The second answer must
// match the first byte for byte, command id included, which shows that the first row was found
// again and no new one was made.
TEST_F(RangeTest, RepeatedReportIsKeptOnceAndAnsweredWithTheSameCommandId) {
  const std::string token = registerT1();
  const std::string body = scoreBody("17", 10.3, "(1.000000,-2.500000)", 100, token);
  range->onMessage("shoot/score/T1", body);
  const std::string first = out.back().payload;
  range->onMessage("shoot/score/T1", body);
  EXPECT_EQ(out.back().payload, first);
  // Same gun and time, another position: another shot.
  range->onMessage("shoot/score/T1", scoreBody("17", 9.1, "(5.000000,5.000000)", 100, token));
  // Three messages leave two rows, because the second was a repeat of the first.
  EXPECT_EQ(store->shots({}).size(), 2u);
}

TEST_F(RangeTest, ReportWithoutTheCurrentTokenIsKeptAndFlagged) {
  LogCapture log;
  const std::string old = registerT1();
  // Registers again only to make old stale.
  registerT1();
  range->onMessage("shoot/score/T1", scoreBody("3", 8.0, "(0.000000,30.000000)", 5, old));
  // Same gun, time and position as the report of T1, yet it becomes a row of its own: repeats are
  // recognised per target.
  range->onMessage("shoot/score/T2", scoreBody("3", 8.0, "(0.000000,30.000000)", 5, ""));
  const auto shots = store->shots({});
  ASSERT_EQ(shots.size(), 2u);
  EXPECT_FALSE(shots[0].tokenOk);
  EXPECT_FALSE(shots[1].tokenOk);
  EXPECT_EQ(log.count("without its current token; kept, flagged"), 1);
  EXPECT_EQ(log.count("from a target that never registered; kept, flagged"), 1);
}

// Runs a table of bad messages, each expected to log one line that contains the given text, to
// publish nothing and to store nothing. T1 is registered first, so that a line about an
// unregistered target cannot mix with the expected one.
TEST_F(RangeTest, BadInputGivesOneLogLineAndChangesNothing) {
  const std::string token = registerT1();
  const std::string longId(65, 'x');
  // The gun id sent as a number counts as lacking, since it must be a string. That payload uses
  // the raw string delimiter j because its position contains a parenthesis followed by a quote,
  // which would end a plain raw string. The 5000 spaces are not JSON either, but the line about
  // the size is expected, so the length is checked before the parse.
  struct Case {
    std::string topic, payload, line;
  } cases[] = {
      {"shoot/score/T1", "not json", "score report of T1 is malformed"},
      {"shoot/score/T1", "[1,2]", "score report of T1 is malformed"},
      {"shoot/score/T1", R"j({"gun_id":17,"position":"(1,1)","score":9,"shoot_timestamp":1})j",
       "lacks gun_id"},
      {"shoot/score/T1", scoreBody("1", 57, "(1.0,1.0)", 1, token),
       "bad gun id, position or score"},
      {"shoot/score/T1", scoreBody("1", 9, "(1.0;1.0)", 1, token), "bad gun id, position or score"},
      {"shoot/score/T1", scoreBody("1", 9, "(nan,1.0)", 1, token), "bad gun id, position or score"},
      {"shoot/score/T1", scoreBody(std::string(100, 'g'), 9, "(1.0,1.0)", 1, token),
       "bad gun id, position or score"},
      {"shoot/score/" + longId, scoreBody("1", 9, "(1.0,1.0)", 1, ""), "too long or unprintable"},
      {"shoot/score/T1", std::string(5000, ' '), "is over the 4096 a target sends"},
      {"shoot/target/heartbeat/T1", "{", "heartbeat of T1 is malformed"},
      {"shoot/target/status/T1", "\"x\"", "status of T1 is malformed"},
      {"shoot/other/T1", "{}", "unexpected topic"},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the count of lines to that case, and clearing out drops
    // the registration's answer.
    LogCapture log;
    out.clear();
    range->onMessage(c.topic, c.payload);
    EXPECT_EQ(log.lines().size(), 1u) << c.topic << " " << c.payload;
    EXPECT_TRUE(log.has(c.line)) << c.payload << " -> "
                                 << (log.lines().empty() ? "" : log.lines()[0]);
    EXPECT_TRUE(out.empty()) << c.payload;
  }
  EXPECT_TRUE(store->shots({}).empty());
  // Only T1 is known: the overlong id in the topic did not create a target.
  EXPECT_EQ(store->targets().size(), 1u);
}

TEST_F(RangeTest, FloodFromOneTargetIsCutWithOneLine) {
  const std::string token = registerT1();
  LogCapture log;
  for (int i = 0; i < 100; ++i) {
    // Every report has its own gun id, so none is a repeat, and all share shot second 7. With the
    // default limits the first 20 are stored and the other 80 dropped, with one log line for them
    // all.
    range->onMessage("shoot/score/T1",
                     scoreBody(std::to_string(i), 9, "(1.000000,1.000000)", 7, token));
  }
  EXPECT_EQ(store->shots({}).size(), 20u);
  EXPECT_EQ(log.count("sent over 20 reports for one second"), 1);
}

TEST_F(RangeTest, OfflineByLastWillAndBySilence) {
  registerT1();
  // Registration alone puts the target online, before any status has come.
  EXPECT_NE(range->lanesJson().find(R"("online":true)"), std::string::npos);
  range->onMessage(
      "shoot/target/status/T1",
      R"({"camera":"lost","online":true,"ring_width":14,"scene":"dark","shot_type":"Rifle","target_id":"T1","timestamp":3,"version":"2.0.0"})");
  // The last will carries only the online flag and the id. Fields it lacks must keep their earlier
  // values and not be reset.
  range->onMessage("shoot/target/status/T1", R"({"online":false,"target_id":"T1"})");
  auto tile = json::parse(range->lanesJson()).at("targets").at(0);
  EXPECT_FALSE(tile.at("online"));
  EXPECT_EQ(tile.at("camera"), "lost") << "the last will keeps the last health";
  EXPECT_EQ(tile.at("ring_width"), 14.0);
  EXPECT_EQ(store->countEvents("status"), 2);

  range->onMessage(
      "shoot/target/status/T1",
      R"({"camera":"ok","online":true,"ring_width":14,"scene":"ok","shot_type":"Rifle","target_id":"T1","timestamp":3,"version":"2.0.0"})");
  EXPECT_TRUE(json::parse(range->lanesJson()).at("targets").at(0).at("online"));
  // The listener joins before the sweep, since it is the frame sent by the sweep that it has to
  // receive.
  auto listener = hub.join();
  // Nothing is heard from T1 for 200 seconds of the test's clock, longer than the default limits
  // allow, and sweep then marks it offline and tells the hub.
  now += 200;
  range->sweep();
  EXPECT_FALSE(json::parse(range->lanesJson()).at("targets").at(0).at("online"));
  const auto frame = listener->next(std::chrono::seconds(1));
  ASSERT_TRUE(frame);
  EXPECT_NE(frame->find(R"("online":false)"), std::string::npos);
}

TEST_F(RangeTest, MatchResultsRankByTotalThenInnerTensThenLastSeries) {
  registerT1();
  range->onMessage("shoot/target/register/T2", "{}");
  range->onMessage("shoot/target/register/T3", "{}");
  // A match of 4 shots in series of 2.
  auto match = range->startMatch("Club", 4, 2);
  ASSERT_TRUE(match);
  for (const char* t : {"T1", "T2", "T3"}) {
    ASSERT_TRUE(range->nameShooter(t, std::string("shooter ") + t));
    ASSERT_TRUE(range->startSighters(t));
    // A sighter of 10.9, fired before joining. If it counted, it would change the totals and the
    // inner tens. The empty token flags the report but does not keep a target's shots out of the
    // match.
    range->onMessage(std::string("shoot/score/") + t, scoreBody("1", 10.9, "(0.0,0.0)", 1, ""));
    ASSERT_TRUE(range->joinMatch(t, *match));
  }
  // T1: 10.6 10.6 | 9.0 9.0 = 39.2, 2 inner; T2: 10.0 10.0 | 9.6 9.6 = 39.2, 0 inner;
  // T3: 9.6 9.6 | 10.0 10.0 = 39.2, 0 inner, last series higher than T2's.
  const std::map<std::string, std::vector<double>> scores = {{"T1", {10.6, 10.6, 9.0, 9.0}},
                                                             {"T2", {10.0, 10.0, 9.6, 9.6}},
                                                             {"T3", {9.6, 9.6, 10.0, 10.0}}};
  for (auto& [t, list] : scores) {
    // Each shot gets its own time, starting after the sighter's 1. Without that, two equal scores
    // at the same position would be taken for one repeated report.
    long ts = 10;
    for (double s : list)
      range->onMessage("shoot/score/" + t, scoreBody("1", s, "(1.0,1.0)", ts++, ""));
  }
  const auto r = json::parse(range->resultsJson(*match));
  ASSERT_EQ(r.at("ranking").size(), 3u);
  EXPECT_EQ(r["ranking"][0]["target"], "T1");
  EXPECT_EQ(r["ranking"][0]["inner_tens"], 2);
  // T2 and T3 tie on total and on inner tens, so the last series decides: 10.0 + 10.0 = 20.0 for
  // T3 against 9.6 + 9.6 = 19.2 for T2.
  EXPECT_EQ(r["ranking"][1]["target"], "T3");
  EXPECT_EQ(r["ranking"][2]["target"], "T2");
  EXPECT_EQ(r["ranking"][0]["total"], 39.2);
  EXPECT_EQ(r["ranking"][0]["count"], 4) << "sighters are not counted";
  EXPECT_EQ(r["ranking"][2]["series"], json::parse("[20.0,19.2]"));
  EXPECT_EQ(r["ranking"][0]["shooter"], "shooter T1");
  // Every change is in the log of changes.
  EXPECT_GE(store->changes(100).size(), 10u);
}

// The database full (its file held at its size): what it cannot store is left unacknowledged with
// one log line however often the broker offers it, nothing is answered or shown, and it is stored
// once the database takes writes again.
TEST_F(RangeTest, DatabaseFailureLeavesReportsUnacknowledgedWithOneLineAndRecovers) {
  const std::string token = registerT1();
  range->onMessage("shoot/score/T1", scoreBody("1", 9.5, "(1.000000,1.000000)", 1, token));
  const auto before = json::parse(range->lanesJson());
  out.clear();

  LogCapture log;
  store->limitPages(1);  // no page beyond those it has
  // Bodies near the size a target may send, so that the file must grow soon.
  const auto report = [&](int i) {
    // Position and time both follow i, so each i is a new shot, while the same i gives the same
    // report again. The padding of 3800 keeps the body under the 4096 limit, and the unknown field
    // does not get it refused.
    json j = json::parse(
        scoreBody("2", 8.0, "(" + std::to_string(i) + ".000000,0.000000)", 100 + i, token));
    j["pad"] = std::string(3800, 'p');
    return j.dump();
  };
  // Index of the first report the database could not take. Reports 0 to refused - 1 were stored,
  // so it is also the number stored in this loop.
  int refused = -1;
  for (int i = 0; i < 50 && refused < 0; ++i) {
    if (!range->onMessage("shoot/score/T1", report(i))) refused = i;
  }
  ASSERT_GE(refused, 0) << "the database never filled";
  const std::size_t storedBefore = store->shots({}).size();
  const std::size_t answeredBefore = out.size();
  const json tileBefore = json::parse(range->lanesJson())["targets"][0];
  // The broker offers it again and again, more often than a flood's limit of one shot second.
  for (int again = 0; again < 25; ++again) {
    // 25 offers are more than the 20 allowed for one shot second. Refused offers must not use up
    // that allowance, or the report would be cut as a flood once the database works again.
    EXPECT_FALSE(range->onMessage("shoot/score/T1", report(refused)));
  }
  EXPECT_EQ(log.count("the database does not store (score report of T1:"), 1);
  EXPECT_EQ(log.count("ERRO"), 1) << "one line, not one per offer";
  EXPECT_EQ(store->shots({}).size(), storedBefore);
  EXPECT_EQ(out.size(), answeredBefore) << "nothing unstored is answered";
  EXPECT_EQ(json::parse(range->lanesJson())["targets"][0], tileBefore);

  // Zero lifts the page limit.
  store->limitPages(0);
  EXPECT_TRUE(range->onMessage("shoot/score/T1", report(refused)));
  EXPECT_EQ(log.count("the database stores again"), 1);
  EXPECT_EQ(store->shots({}).size(), storedBefore + 1);
  EXPECT_EQ(out.back().topic, "shoot/score/result/T1");
  // One shot from before the limit, refused shots from the loop and the one just stored: with
  // refused = 3 that is 1 + 3 + 1 = 5.
  EXPECT_EQ(json::parse(range->lanesJson())["targets"][0]["count"],
            before["targets"][0]["count"].get<int>() + refused + 1);
}

TEST_F(RangeTest, StateSurvivesAReopen) {
  const std::string token = registerT1();
  range->onMessage("shoot/score/T1", scoreBody("1", 9.5, "(1.0,1.0)", 1, token));
  // The range goes first because it works on the store; then the store closes the file, so that
  // the reopened one reads only what reached the disk.
  range.reset();
  store.reset();
  auto again = Store::open(dir / "range.db");
  ASSERT_TRUE(again);
  Range reopened(
      **again, hub, [](const std::string&, const std::string&) {}, Limits{},
      [this] { return now; });
  // The new Range has received no message, so its count and total can come only from the stored
  // shots. The token is kept as well, so a target need not register again after a restart.
  const auto tile = json::parse(reopened.lanesJson()).at("targets").at(0);
  EXPECT_EQ(tile.at("count"), 1);
  EXPECT_EQ(tile.at("total"), 9.5);
  EXPECT_EQ((*again)->target("T1")->token, token);
}

// A field that starts with = or + gets an apostrophe in front, so that a spreadsheet shows it as
// text, and quotes inside a field are doubled: =HYPERLINK("x") becomes "'=HYPERLINK(""x"")". Lines
// end with CRLF, the header included.
TEST(RangeCsv, HeaderThenOneQuotedLinePerShotWithFormulasDefused) {
  ShotRow a;
  a.target = "=HYPERLINK(\"x\")";
  a.gun = "+1";
  a.shooter = "Ann \"A\", Lee";
  a.shootTs = 0;
  a.score = 10.3;
  a.position = "(1.000000,2.000000)";
  a.phase = "match";
  a.matchId = 4;
  // The time is written in local time with its offset, so the zone must be fixed for the expected
  // text to hold everywhere. tzset makes the C library read the changed variable, and time 0 then
  // gives 1970-01-01T00:00:00+0000.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(shotsCsv({a}),
            "target,gun,shooter,time,score,position,kind,match,token_ok\r\n"
            "\"'=HYPERLINK(\"\"x\"\")\",\"'+1\",\"Ann \"\"A\"\", Lee\",1970-01-01T00:00:00+0000,"
            "10.3,\"(1.000000,2.000000)\",match,4,1\r\n");
}

// The scheme may be left out, a missing port becomes 1883 and a missing host 127.0.0.1. The
// brackets around an IPv6 address keep its colons apart from the port and are not part of the
// host.
TEST(RangeBrokerUrl, Forms) {
  struct Case {
    std::string url, host;
    int port;
  } good[] = {{"tcp://10.0.0.2:1884", "10.0.0.2", 1884},
              {"mqtt://broker.club", "broker.club", 1883},
              {"192.168.1.5", "192.168.1.5", 1883},
              {":1999", "127.0.0.1", 1999},
              {"tcp://[::1]:1885", "::1", 1885}};
  for (auto& c : good) {
    const auto r = parseBrokerUrl(c.url);
    ASSERT_TRUE(r) << c.url << ": " << r.error().message;
    EXPECT_EQ(r->host, c.host) << c.url;
    EXPECT_EQ(r->port, c.port) << c.url;
  }
  // Refused are a scheme other than tcp or mqtt, port 0, a port above 65535 and a port that is not
  // a number.
  for (const char* bad : {"ssl://x:8883", "tcp://x:0", "tcp://x:99999", "x:y"})
    EXPECT_FALSE(parseBrokerUrl(bad)) << bad;
}

TEST(RangeOfficer, SaltedHashRightAndWrongPasswordsAndRateLimit) {
  TempDir dir;
  Officer officer(dir.path());
  EXPECT_FALSE(officer.hasPassword());
  EXPECT_FALSE(officer.setPassword("short"));
  ASSERT_TRUE(officer.setPassword("correct horse"));
  const std::string stored = dir.read("officer.json");
  // The file must hold neither the password as typed nor lack the salt that goes into its hash.
  EXPECT_EQ(stored.find("correct horse"), std::string::npos);
  EXPECT_NE(stored.find("\"salt\""), std::string::npos);

  LogCapture log;
  auto session = officer.login("correct horse", "10.0.0.1");
  ASSERT_TRUE(session);
  EXPECT_TRUE(officer.valid(*session));
  EXPECT_FALSE(officer.valid("forged"));
  // Uses up the failures allowed to one address. Each of them is still answered 401, the last one
  // too.
  for (int i = 0; i < Officer::kMaxFailures; ++i) {
    const auto wrong = officer.login("guess", "10.0.0.9");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().code, 401);
  }
  // Even the right password gets 429 now, so the limit is checked before the password. This
  // attempt adds no line about a wrong password, and the count below stays at kMaxFailures.
  const auto limited = officer.login("correct horse", "10.0.0.9");
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().code, 429);
  EXPECT_EQ(log.count("wrong officer password from 10.0.0.9"), Officer::kMaxFailures);
  EXPECT_TRUE(officer.login("correct horse", "10.0.0.2")) << "other addresses are not held up";
  // Logging out ends the session at once: the same id was valid above and is refused from here on.
  officer.logout(*session);
  EXPECT_FALSE(officer.valid(*session));
}

}  // namespace
}  // namespace brevakt::range
